// Calls one method of the registered ServiceAccount as an administrator's JScript would:
//   cscript call.js METHOD ARG...
// and echoes its result; errors are caught, echoed as "error 0x...: text", status 1 (Wine's
// cscript would end with status 0 after an uncaught error).
var args = WScript.Arguments;
var result;
try {
  var account = new ActiveXObject("Larkspan.ServiceAccount.1");
  switch (args(0)) {
    case "GetVersion":
      result = account.GetVersion();
      break;
    case "GetJwt":
      result = account.GetJwt(args(1), args(2), args(3), args(4));
      break;
    case "GetAccessTokenWithJson":
      result = account.GetAccessTokenWithJson(args(1), args(2), args(3));
      break;
    default:
      WScript.Echo("unknown method " + args(0));
      WScript.Quit(2);
  }
} catch (e) {
  WScript.Echo("error 0x" + (e.number >>> 0).toString(16).toUpperCase() + " in " + args(0) +
               ": " + e.description);
  WScript.Quit(1);
}
WScript.Echo(result);
WScript.Quit(0);
