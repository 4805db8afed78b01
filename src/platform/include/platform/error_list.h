// The error numbers of the platform, each with the message text FormatMessageA gives for it:
// one list, expanded by types.h into the constants and by win32/debug.cc into the message
// table, so a code and its text are added in one place (Chromium's net_error_list.h does
// the same).
//
// The includer defines both macros and includes this file; it has no include guard on
// purpose.
//   TOVREL_HRESULT(name, value, text)  an HRESULT constant
//   TOVREL_WIN32_ERROR(name, code, text)  a Win32 error number
//   TOVREL_WINHTTP_ERROR(name, code, text)  a WinHTTP error number, whose text lives in the
//                                          HTTP library's own message table (FormatMessageA
//                                          with FORMAT_MESSAGE_FROM_HMODULE and the handle of
//                                          "winhttp.dll"), not the system's
// `text` is the system's text without its closing CR LF, or nullptr for a code the system has
// no text for here. An HRESULT of the form 0x8007xxxx (HRESULT_FROM_WIN32) has no text of its
// own: FormatMessageA answers it with the text of its Win32 code. The texts are the system's
// own wording, odd punctuation included (some end with a full stop, some do not), because
// callers print them as they are.

// ---- HRESULTs ----
// One entry a line, however long its text: the list reads as a table.
// clang-format off
TOVREL_HRESULT(E_NOTIMPL, 0x80004001, "Not implemented")
TOVREL_HRESULT(E_NOINTERFACE, 0x80004002, "No such interface supported")
TOVREL_HRESULT(E_POINTER, 0x80004003, "Invalid pointer")
TOVREL_HRESULT(E_ABORT, 0x80004004, "Operation aborted")
TOVREL_HRESULT(E_FAIL, 0x80004005, "Unspecified error")
TOVREL_HRESULT(E_UNEXPECTED, 0x8000FFFF, "Catastrophic failure")
TOVREL_HRESULT(E_ACCESSDENIED, 0x80070005, nullptr)
TOVREL_HRESULT(E_HANDLE, 0x80070006, nullptr)
TOVREL_HRESULT(E_OUTOFMEMORY, 0x8007000E, nullptr)
TOVREL_HRESULT(E_INVALIDARG, 0x80070057, nullptr)
TOVREL_HRESULT(CLASS_E_NOAGGREGATION, 0x80040110, "Class does not support aggregation (or class object is remote)")
TOVREL_HRESULT(CLASS_E_CLASSNOTAVAILABLE, 0x80040111, "ClassFactory cannot supply requested class")
TOVREL_HRESULT(REGDB_E_CLASSNOTREG, 0x80040154, "Class not registered")
TOVREL_HRESULT(SELFREG_E_TYPELIB, 0x80040200, nullptr)
TOVREL_HRESULT(SELFREG_E_CLASS, 0x80040201, nullptr)
TOVREL_HRESULT(TYPE_E_LIBNOTREGISTERED, 0x8002801D, "Library not registered.")
TOVREL_HRESULT(TYPE_E_ELEMENTNOTFOUND, 0x8002802B, "Element not found.")
TOVREL_HRESULT(TYPE_E_CANTLOADLIBRARY, 0x80029C4A, "Error loading type library/DLL.")
TOVREL_HRESULT(DISP_E_UNKNOWNNAME, 0x80020006, "Unknown name.")
TOVREL_HRESULT(DISP_E_MEMBERNOTFOUND, 0x80020003, "Member not found.")
TOVREL_HRESULT(DISP_E_BADPARAMCOUNT, 0x8002000E, "Invalid number of parameters.")
TOVREL_HRESULT(DISP_E_TYPEMISMATCH, 0x80020005, "Type mismatch.")
TOVREL_HRESULT(DISP_E_BADINDEX, 0x8002000B, nullptr)
TOVREL_HRESULT(DISP_E_UNKNOWNINTERFACE, 0x80020001, "Unknown interface.")
TOVREL_HRESULT(DISP_E_EXCEPTION, 0x80020009, "Exception occurred.")
TOVREL_HRESULT(DISP_E_NONAMEDARGS, 0x80020007, "No named arguments.")
TOVREL_HRESULT(DISP_E_BADVARTYPE, 0x80020008, "Bad variable type.")
TOVREL_HRESULT(TYPE_E_INVDATAREAD, 0x80028018, "Old format or invalid type library.")
TOVREL_HRESULT(TYPE_E_REGISTRYACCESS, 0x8002801C, "Error accessing the OLE registry.")
TOVREL_HRESULT(CO_E_NOTINITIALIZED, 0x800401F0, "CoInitialize has not been called.")
TOVREL_HRESULT(CO_E_CLASSSTRING, 0x800401F3, "Invalid class string")
TOVREL_HRESULT(RPC_E_CHANGED_MODE, 0x80010106, "Cannot change thread mode after it is set.")
TOVREL_HRESULT(STG_E_INVALIDFUNCTION, 0x80030001, "Unable to perform requested operation.")
TOVREL_HRESULT(STG_E_INVALIDPOINTER, 0x80030009, "Invalid pointer error.")
TOVREL_HRESULT(STG_E_MEDIUMFULL, 0x80030070, nullptr)
TOVREL_HRESULT(STG_E_INVALIDPARAMETER, 0x80030057, nullptr)
TOVREL_HRESULT(STG_E_INVALIDFLAG, 0x800300FF, nullptr)
TOVREL_HRESULT(STRSAFE_E_INSUFFICIENT_BUFFER, 0x8007007A, nullptr)
TOVREL_HRESULT(STRSAFE_E_INVALID_PARAMETER, 0x80070057, nullptr)

// ---- Win32 error numbers that the component produces or tests for ----
TOVREL_WIN32_ERROR(ERROR_SUCCESS, 0, "The operation completed successfully.")
TOVREL_WIN32_ERROR(ERROR_INVALID_FUNCTION, 1, "Incorrect function.")
TOVREL_WIN32_ERROR(ERROR_FILE_NOT_FOUND, 2, "The system cannot find the file specified.")
TOVREL_WIN32_ERROR(ERROR_PATH_NOT_FOUND, 3, "The system cannot find the path specified.")
TOVREL_WIN32_ERROR(ERROR_TOO_MANY_OPEN_FILES, 4, "The system cannot open the file.")
TOVREL_WIN32_ERROR(ERROR_ACCESS_DENIED, 5, "Access is denied.")
TOVREL_WIN32_ERROR(ERROR_INVALID_HANDLE, 6, "The handle is invalid.")
TOVREL_WIN32_ERROR(ERROR_NOT_ENOUGH_MEMORY, 8, "Not enough memory resources are available to process this command.")
TOVREL_WIN32_ERROR(ERROR_INVALID_DATA, 13, "The data is invalid.")
TOVREL_WIN32_ERROR(ERROR_OUTOFMEMORY, 14, "Not enough memory resources are available to complete this operation.")
TOVREL_WIN32_ERROR(ERROR_NO_MORE_FILES, 18, "There are no more files.")
TOVREL_WIN32_ERROR(ERROR_WRITE_PROTECT, 19, "The media is write protected.")
TOVREL_WIN32_ERROR(ERROR_GEN_FAILURE, 31, nullptr)
TOVREL_WIN32_ERROR(ERROR_SHARING_VIOLATION, 32, "The process cannot access the file because it is being used by another process.")
TOVREL_WIN32_ERROR(ERROR_HANDLE_EOF, 38, "Reached the end of the file.")
TOVREL_WIN32_ERROR(ERROR_NOT_SUPPORTED, 50, "The request is not supported.")
TOVREL_WIN32_ERROR(ERROR_FILE_EXISTS, 80, "The file exists.")
TOVREL_WIN32_ERROR(ERROR_INVALID_PARAMETER, 87, "The parameter is incorrect.")
TOVREL_WIN32_ERROR(ERROR_DISK_FULL, 112, "There is not enough space on the disk.")
TOVREL_WIN32_ERROR(ERROR_INSUFFICIENT_BUFFER, 122, "The data area passed to a system call is too small.")
TOVREL_WIN32_ERROR(ERROR_INVALID_NAME, 123, "The filename, directory name, or volume label syntax is incorrect.")
TOVREL_WIN32_ERROR(ERROR_MOD_NOT_FOUND, 126, "The specified module could not be found.")
TOVREL_WIN32_ERROR(ERROR_PROC_NOT_FOUND, 127, "The specified procedure could not be found.")
TOVREL_WIN32_ERROR(ERROR_DIR_NOT_EMPTY, 145, "The directory is not empty.")
TOVREL_WIN32_ERROR(ERROR_BAD_PATHNAME, 161, "The specified path is invalid.")
TOVREL_WIN32_ERROR(ERROR_ALREADY_EXISTS, 183, "Cannot create a file when that file already exists.")
TOVREL_WIN32_ERROR(ERROR_FILENAME_EXCED_RANGE, 206, "The filename or extension is too long.")
TOVREL_WIN32_ERROR(ERROR_MORE_DATA, 234, "More data is available.")
TOVREL_WIN32_ERROR(ERROR_NO_MORE_ITEMS, 259, "No more data is available.")
TOVREL_WIN32_ERROR(ERROR_ARITHMETIC_OVERFLOW, 534, "Arithmetic result exceeded 32 bits.")
TOVREL_WIN32_ERROR(ERROR_NOT_FOUND, 1168, "Element not found.")
TOVREL_WIN32_ERROR(ERROR_BADDB, 1009, "The configuration registry database is corrupt.")
TOVREL_WIN32_ERROR(ERROR_BADKEY, 1010, "The configuration registry key is invalid.")
TOVREL_WIN32_ERROR(ERROR_CANTOPEN, 1011, "The configuration registry key could not be opened.")
TOVREL_WIN32_ERROR(ERROR_CANTREAD, 1012, "The configuration registry key could not be read.")
TOVREL_WIN32_ERROR(ERROR_CANTWRITE, 1013, "The configuration registry key could not be written.")
TOVREL_WIN32_ERROR(ERROR_KEY_DELETED, 1018, "Illegal operation attempted on a registry key that has been deleted.")
TOVREL_WIN32_ERROR(ERROR_NO_UNICODE_TRANSLATION, 1113, "No mapping for the Unicode character exists in the target multi-byte code page.")
TOVREL_WIN32_ERROR(ERROR_IO_DEVICE, 1117, nullptr)
TOVREL_WIN32_ERROR(ERROR_TIMEOUT, 1460, "This operation returned because the timeout period expired.")
TOVREL_WIN32_ERROR(ERROR_UNSUPPORTED_TYPE, 1630, "Data of this type is not supported.")
TOVREL_WIN32_ERROR(ERROR_DATATYPE_MISMATCH, 1629, "The data type of the value does not match the expected type.")
TOVREL_WIN32_ERROR(ERROR_RESOURCE_DATA_NOT_FOUND, 1812, "The specified image file did not contain a resource section.")
TOVREL_WIN32_ERROR(ERROR_RESOURCE_TYPE_NOT_FOUND, 1813, "The specified resource type cannot be found in the image file.")
TOVREL_WIN32_ERROR(ERROR_RESOURCE_NAME_NOT_FOUND, 1814, "The specified resource name cannot be found in the image file.")
TOVREL_WIN32_ERROR(ERROR_MESSAGE_EXCEEDS_MAX_SIZE, 4336, "The message provided exceeds the maximum size allowed for this platform.")
TOVREL_WIN32_ERROR(ERROR_INVALID_STATE, 5023, "The group or resource is not in the correct state to perform the requested operation.")

// ---- WinHTTP error numbers (last error, WINHTTP_ASYNC_RESULT::dwError) ----
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_TIMEOUT, 12002, "The operation timed out")
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_INTERNAL_ERROR, 12004, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_INVALID_URL, 12005, "The URL is invalid")
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 12006, "The URL does not use a recognized protocol")
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_NAME_NOT_RESOLVED, 12007, "The server name or address could not be resolved")
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_INVALID_OPTION, 12009, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_SHUTDOWN, 12012, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_LOGIN_FAILURE, 12015, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_OPERATION_CANCELLED, 12017, "The operation was canceled")
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, 12018, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, 12019, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_CANNOT_CONNECT, 12029, "A connection with the server could not be established")
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_CONNECTION_ERROR, 12030, "The connection with the server was terminated abnormally")
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_HEADER_NOT_FOUND, 12150, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 12152, "The server returned an invalid or unrecognized response")
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_INVALID_HEADER, 12153, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_REDIRECT_FAILED, 12156, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, 12166, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, 12167, nullptr)
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_SECURE_FAILURE, 12175, "A security error occurred")
TOVREL_WINHTTP_ERROR(ERROR_WINHTTP_AUTODETECTION_FAILED, 12180, nullptr)
// clang-format on
