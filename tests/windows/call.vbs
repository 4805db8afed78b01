' Calls one method of the registered ServiceAccount as an administrator's VBScript would:
'   cscript call.vbs METHOD ARG...
' and echoes its result. Wine's cscript ends with status 0 even after an uncaught error, so
' errors are trapped here, echoed as "error 0x...: text" and end the script with status 1.
Option Explicit
Dim args, account, result
Set args = WScript.Arguments
On Error Resume Next
Set account = CreateObject("Larkspan.ServiceAccount.1")
If Err.Number <> 0 Then Fail "CreateObject"
Select Case args(0)
  Case "GetVersion"
    result = account.GetVersion()
  Case "GetJwt"
    result = account.GetJwt(args(1), args(2), args(3), args(4))
  Case "GetAccessTokenWithJson"
    result = account.GetAccessTokenWithJson(args(1), args(2), args(3))
  Case "GetAccessToken"
    result = account.GetAccessToken(args(1), args(2), args(3), args(4), args(5))
  Case Else
    WScript.Echo "unknown method " & args(0)
    WScript.Quit 2
End Select
If Err.Number <> 0 Then Fail args(0)
WScript.Echo result
WScript.Quit 0

Sub Fail(what)
  WScript.Echo "error 0x" & Hex(Err.Number) & " in " & what & ": " & Err.Description
  WScript.Quit 1
End Sub
