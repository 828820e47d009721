// The only user of CLI11: it is slow to compile.
#include "common/app/action.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "common/app/metadata.h"
#include "common/app/version.h"
#include "common/clar/os_args.h"

namespace ferncastle::app {

errors::Error Create(const Execute& execute, const std::vector<std::string>& args,
                     io::WriteCloser& out) {
  // The error of forming the metadata is not the program's concern here.
  const Metadata metadata = GetMetadata().value;
  const StringFileInfo& info = metadata.StringFileInfo;

  CLI::App app{info.Description, info.Filename};
  app.positionals_at_end(true);  // "Version" is a command only as the first argument
  app.set_version_flag("-v,--version", info.Filename + " version " + info.ProductVersion,
                       "print the version");
  app.footer("VERSION:\n   " + info.ProductVersion + "\nCOMPILED:\n   " +
             metadata.CompiledOn.FormatRFC1123Z() + "\nCOPYRIGHT:\n   " + info.Copyright);
  std::vector<std::string> positionals;
  app.add_option("args", positionals, "configuration path, then log path");

  CLI::App* version = app.add_subcommand("Version", "Binary Version Information");
  version->alias("Version");
  version->group(info.ProductName);
  version->allow_extras();

  CLI::App* help = app.add_subcommand("help", "Shows a list of commands or help for one command");
  help->alias("h");

  // The help command is taken before parsing: a command name after it is a
  // topic, not a command to run.
  if (args.size() > 1 && help->check_name(args[1])) {
    const std::vector<std::string> topics(args.begin() + 2, args.end());
    if (topics.empty()) {
      // The application's own help, not the help command's.
      return out.Write(
          app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
    }
    for (const CLI::App* command : app.get_subcommands({})) {
      if (command->check_name(topics.front())) {
        return out.Write(command->help());
      }
    }
    return errors::New("No help topic for '" + topics.front() + "'");
  }

  std::vector<std::string> reversed(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    return out.Write(app.help());
  } catch (const CLI::CallForAllHelp&) {
    return out.Write(app.help("", CLI::AppFormatMode::All));
  } catch (const CLI::CallForVersion& e) {
    return out.Write(std::string(e.what()) + "\n");
  } catch (const CLI::ParseError& e) {
    (void)out.Write(std::string("Incorrect Usage: ") + e.what() + "\n\n" + app.help());
    return errors::New(e.what());
  }

  if (version->parsed()) {
    errors::Error err = WriteVersion(out);
    (void)out.Close();  // whether or not the write succeeded
    return err;
  }
  return execute(positionals);
}

errors::Error Create(const Execute& execute) {
  io::FdWriter out(1);
  return Create(execute, clar::OsArgs(), out);
}

}  // namespace ferncastle::app
