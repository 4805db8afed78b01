// tovrel: the command line for people and scripts. It loads the module, creates the
// ServiceAccount object through the module's class factory and calls one operation.
// Errors: plain early returns with an exit status; the command line does not trace.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli_support.h"
#include "core/holders.h"
#include "invoke_command.h"
#include "jwt_command.h"
#include "native.h"
#include "registration_command.h"
#include "settings_command.h"
#include "token_command.h"
#include "tovrel/tovrel_interface.h"

// The command's version resource, which the module's configuration report names as the host
// program's version. On Windows it is a resource script's, compiled with the program.
#ifdef TOVREL_COMMAND_VERSION_PARTS
#define TOVREL_COMMAND_VERSION_RESOURCE(parts) TOVREL_VERSION_RESOURCE(parts)
// Only when the build defines TOVREL_COMMAND_VERSION_PARTS; without it the program carries no such
// resource.
TOVREL_COMMAND_VERSION_RESOURCE(TOVREL_COMMAND_VERSION_PARTS);
#endif

namespace {

using tovrel_cli::ReportFailure;
using tovrel_cli::ToBstr;
using tovrel_cli::ToUtf8;
using tovrel_cli::UsageError;
using tovrel_cli::WriteAll;
using tovrel_cli::WriteResult;

// The usage text is split around the default module path, which the platform layer supplies as
// kDefaultModuleHelp; Help prints the three pieces in order, and this piece ends inside the opened
// parenthesis.
constexpr char kUsageBeforeModule[] =
    "Usage: tovrel [--module PATH] COMMAND [OPTIONS]\n"
    "\n"
    "Gets OAuth 2.0 service-account credentials through the Tovrel module.\n"
    "\n"
    "Commands:\n"
    "  version                 Print the module's version report (JSON) as it is returned.\n"
    "  jwt --key FILE --user EMAIL --scopes SCOPES --audience URL\n"
    "                          Print a signed JWT-bearer assertion (RS256) for the service\n"
    "                          account of the JSON key FILE, acting for user EMAIL, with the\n"
    "                          given space-separated SCOPES and the audience URL. An empty\n"
    "                          value leaves its claim out.\n"
    "  token --key FILE --user EMAIL --scopes SCOPES [--field NAME] [--endpoint URL]\n"
    "        [--timeout SECONDS] [--verbose] [--dry-run]\n"
    "  token --p12 FILE --account SERVICE_EMAIL --user EMAIL --scopes SCOPES\n"
    "        [--password-file FILE | --password-stdin] [--field NAME] [--endpoint URL]\n"
    "        [--timeout SECONDS] [--verbose]\n"
    "                          Print the token endpoint's answer (JSON) for the service\n"
    "                          account of the JSON key FILE, or of the PKCS#12 FILE whose\n"
    "                          account is SERVICE_EMAIL, acting for user EMAIL (empty: the\n"
    "                          service account itself), with the space-separated SCOPES.\n"
    "                          The PKCS#12 password comes from the environment variable\n"
    "                          TOVREL_P12_PASSWORD, from --password-file FILE or from\n"
    "                          standard input (--password-stdin; asked for without echo\n"
    "                          at a terminal), never from the command line. A key or\n"
    "                          password file that others can read gets a warning.\n"
    "                          --field NAME prints only that member of the answer, for\n"
    "                          example --field access_token.\n"
    "                          --endpoint URL sends the request to URL instead of the\n"
    "                          configured token endpoint (https, or http to a loopback\n"
    "                          address); --timeout SECONDS sets every HTTP time-out.\n"
    "                          --verbose prints on stderr each attempt: the URL, the route\n"
    "                          (direct, or the proxy and where it was set), the TLS version,\n"
    "                          the HTTP status or why it failed, and the time it took.\n"
    "                          A proxy or proxy script that was skipped gets a warning.\n"
    "                          --dry-run (with --key) sends nothing and prints the endpoint\n"
    "                          and the assertion's header and claims, never its signature.\n"
    "  config [--endpoint URL] [--timeout SECONDS]\n"
    "                          Print each setting the module reads, its value and where it\n"
    "                          came from: built-in, machine hive, user hive, environment or\n"
    "                          command line.\n"
    "  register [--user]       Register the module with COM through its DllInstall: for the\n"
    "                          machine (HKEY_CLASSES_ROOT, /etc/tovrel/machine.reg), or with\n"
    "                          --user for the current user only.\n"
    "  unregister [--user]     Remove what register wrote (nothing there is no failure).\n"
    "  invoke [--verbose] METHOD ARG...\n"
    "                          Create the registered object by its ProgID and call METHOD by\n"
    "                          name through IDispatch with the text ARGs in the method's\n"
    "                          order, as a script host does (for example: invoke GetVersion).\n"
    "                          GetAccessToken's password may be - to read it from standard\n"
    "                          input: every user of the machine can read the arguments.\n"
    "                          --verbose shows each HTTP attempt, as with token.\n"
    "  invoke --list           Print each method with its parameters, in order.\n"
    "\n"
    "Options (an option's value may also be written --name=VALUE, which a value that\n"
    "starts with '-' needs):\n"
    "  --module PATH           The module to load (default: ";
// Starts by closing the parenthesis that kUsageBeforeModule left open after the default path.
constexpr char kUsageAfterModule[] =
    ").\n"
    "  --help, -h              Show this text.\n"
    "  --version, -V           Print the version of this command.\n"
    "\n"
    "A hive line that could not be read leaves a default in force: every command warns\n"
    "about such lines on stderr (tovrel: warning: FILE line N skipped: REASON).\n"
    "\n"
    "A network failure is reported as \"tovrel: URL: what failed; what to do (error\n"
    "0xCODE)\".\n"
    "\n"
    "Exit status: 0 on success, 1 when the operation fails (the error goes to stderr),\n"
    "2 for a usage error, 3 when the token endpoint answered with an error or with\n"
    "something that cannot be read (its answer on stdout, its error and description,\n"
    "control characters escaped, on stderr).\n";

// Returns 0 and serves every subcommand's --help as well, so `tovrel token --help` prints the
// whole usage, not one command's part.
int Help() {
  fputs(kUsageBeforeModule, stdout);
  fputs(tovrel_cli::native::kDefaultModuleHelp, stdout);
  fputs(kUsageAfterModule, stdout);
  return 0;
}

using tovrel_cli::native::DefaultModulePath;

// The version report is written exactly as returned, with no line feed added, unlike jwt; a null
// answer prints nothing.
int RunVersion(IServiceAccount* account) {
  ScopedBstr version;
  HRESULT hr = account->GetVersion(version.Receive());
  if (FAILED(hr)) return ReportFailure(hr);
  return WriteResult(ToUtf8(version.Get()));
}

// Creates the ServiceAccount object through the module's class factory and runs `command`.
int RunCommand(DllGetClassObjectFunction get_class_object, const std::string& command,
               const tovrel_cli::JwtOptions& jwt, const tovrel_cli::TokenOptions& token) {
  // Both holders live only in this function, so the account and then the factory are released when
  // it returns, before Run calls DllCanUnloadNow and unloads the module.
  ComPtr<IClassFactory> factory;
  ComPtr<IServiceAccount> account;
  HRESULT hr = get_class_object(CLSID_ServiceAccount, IID_IClassFactory,
                                reinterpret_cast<void**>(factory.Receive()));
  if (FAILED(hr)) return ReportFailure(hr);
  hr = factory->CreateInstance(nullptr, IID_IServiceAccount,
                               reinterpret_cast<void**>(account.Receive()));
  if (FAILED(hr)) return ReportFailure(hr);
  // Run sends only token, version and jwt here; it has already returned for every other command,
  // so anything that is not token or version is jwt.
  if (command == "token") return tovrel_cli::RunToken(account.Get(), token);
  return command == "version" ? RunVersion(account.Get()) : tovrel_cli::RunJwt(account.Get(), jwt);
}

// The command, from its arguments to its exit status. `settings` receives the settings given
// for this run.
int Run(int argc, char** argv, tovrel_cli::RunSettings* settings) {
  // An empty path means "not given"; the default is filled in only for the commands that reach the
  // module.
  std::string module_path;
  int index = 1;
  // Only --help, --version and --module are read before the command; the first other argument ends
  // the loop, so `tovrel jwt --help` reaches the jwt options instead.
  for (; index < argc; ++index) {
    // OptionName drops any "=value", so "--module=lib" compares equal to "--module".
    const std::string option = tovrel_cli::OptionName(argv[index]);
    if (option == "--help" || option == "-h") return Help();
    if (option == "--version" || option == "-V") {
      printf("tovrel %s\n", TOVREL_COMMAND_VERSION);
      return 0;
    }
    if (option != "--module") break;
    // A longer argument carried "=value": the path starts after the '='. For "--module=lib" the
    // option is 8 characters, so the path starts at offset 9; "--module=" gives an empty path,
    // which falls back to the default.
    if (option.size() < strlen(argv[index])) {
      module_path = argv[index] + option.size() + 1;
    } else if (index + 1 >= argc || argv[index + 1][0] == '-') {
      return UsageError("--module needs a path");
    } else {
      module_path = argv[++index];
    }
  }
  // For example `tovrel --module lib` with nothing after it.
  if (index >= argc) return UsageError("no command given");
  // Any other option before the command is one the program does not know.
  if (argv[index][0] == '-') {
    return UsageError("unknown option: " + tovrel_cli::OptionName(argv[index]));
  }
  std::string command = argv[index++];
  // invoke is handed off before any option parsing or settings are applied, and it creates its
  // object through the registry; the module path matters to it only for --list.
  if (command == "invoke") {
    return RunInvokeCommand(module_path.empty() ? DefaultModulePath() : module_path, argc - index,
                            argv + index);
  }

  tovrel_cli::JwtOptions jwt;
  tovrel_cli::TokenOptions token;
  RegistrationRequest registration;
  // token's --endpoint and --timeout are copied into the run settings, so Check refuses bad values
  // exactly as it does for config.
  if (command == "token") {
    bool help = false;
    std::string problem;
    if (!tovrel_cli::ParseTokenOptions(argc, argv, index, &token, &help, &problem)) {
      return UsageError(problem);
    }
    if (help) return Help();
    settings->endpoint = token.endpoint;
    settings->timeout = token.timeout;
    if (!settings->Check(&problem)) return UsageError(problem);
  } else if (command == "jwt") {
    bool help = false;
    std::string problem;
    if (!tovrel_cli::ParseJwtOptions(argc, argv, index, &jwt, &help, &problem)) {
      return UsageError(problem);
    }
    if (help) return Help();
  } else if (command == "config") {
    bool help = false;
    std::string problem;
    // A parse failure skips Check; Check runs only on values that parsed, and either failure
    // becomes a usage error with its problem sentence.
    if (!tovrel_cli::ParseOptions(
            "config", argc, argv, index,
            {{"--endpoint", &settings->endpoint}, {"--timeout", &settings->timeout}}, &help,
            &problem) ||
        !settings->Check(&problem)) {
      return UsageError(problem);
    }
    // config ends here: Run neither resolves a default module path nor loads any module for it.
    return help ? Help() : tovrel_cli::RunConfig(*settings);
  } else if (command == "version") {
    // Anything after `version` is refused, options and stray words alike.
    if (index < argc) return UsageError("version takes no options");
  } else if (command == "register" || command == "unregister") {
    std::string problem;
    // The three outcomes are the only ones handled; kRun falls through to the shared path below.
    switch (
        ParseRegistrationArguments(command, argc - index, argv + index, &registration, &problem)) {
      case RegistrationArguments::kHelp:
        return Help();
      case RegistrationArguments::kUsageError:
        return UsageError(problem);
      case RegistrationArguments::kRun:
        break;
    }
  } else {
    return UsageError("unknown command: " + command);
  }

  // Reached only by token, jwt, version, register and unregister.
  if (module_path.empty()) module_path = DefaultModulePath();
  // Registration takes the path itself and returns before the settings are applied or the module
  // is loaded here.
  if (command == "register" || command == "unregister") {
    return RunRegistration(module_path, registration);
  }
  // Before the module is loaded: it reads its trace settings as it starts.
  if (int status = settings->Apply(); status != 0) return status;
  std::string problem;
  // A null handle comes with `problem` set to the loader's explanation.
  void* module = tovrel_cli::native::LoadModule(module_path, &problem);
  if (module == nullptr) {
    fprintf(stderr, "tovrel: cannot load %s: %s\n", module_path.c_str(), problem.c_str());
    return 1;
  }
  // Both exports are required; a library that lacks either is refused before any object is made.
  auto get_class_object = reinterpret_cast<DllGetClassObjectFunction>(
      tovrel_cli::native::ModuleExport(module, "DllGetClassObject"));
  auto can_unload_now = reinterpret_cast<DllCanUnloadNowFunction>(
      tovrel_cli::native::ModuleExport(module, "DllCanUnloadNow"));
  if (get_class_object == nullptr || can_unload_now == nullptr) {
    fprintf(stderr, "tovrel: %s is not a Tovrel module\n", module_path.c_str());
    return 1;
  }

  // The objects are released inside RunCommand, before the module may unload.
  int status = RunCommand(get_class_object, command, jwt, token);
  // Lets the module close its trace log, as COM does before it unloads a server.
  (void)can_unload_now();
  // Runs only after RunCommand has returned its status.
  tovrel_cli::native::UnloadModule(module);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Called before anything else, ahead of the first write to any stream.
  tovrel_cli::native::OpenStandardStreams();
  int status = 1;
  // Nothing that goes wrong inside may end the command with an abort: an exception (a
  // reader's, an allocation's) is a failure like any other.
  try {
    // The settings live outside Run, so WarnAboutSkippedLines sees what Run filled in even after
    // an early return such as a usage error; an exception thrown inside Run skips those warnings.
    tovrel_cli::RunSettings settings;
    status = Run(argc, argv, &settings);
    tovrel_cli::WarnAboutSkippedLines(settings);
  } catch (const std::exception& failure) {
    // The exception's text passes through TerminalText, since it may carry text read from outside.
    fprintf(stderr, "tovrel: %s\n", tovrel_cli::TerminalText(failure.what()).c_str());
    status = 1;
  } catch (...) {
    fputs("tovrel: unexpected failure\n", stderr);
    status = 1;
  }
  // Runs after both catches, so every path closes stdout; a failed close turns a status of 0 into
  // 1 and leaves any other status as it was.
  return tovrel_cli::CloseStandardOutput(status);
}
