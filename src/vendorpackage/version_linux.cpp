/*
 * Builds the installed-software inventory from the Linux package tools: it runs dpkg-query, or rpm
 * if dpkg-query cannot be started, parses their tab-separated output, and turns each full record
 * into a vendor Component with name and version. The command runner and the parser are reached
 * through getCommandReader and parseOutput, which the tests can replace. Their defaults use one
 * shared environment and parser kept for the life of the process. Any exception during the query
 * is logged and reported as no list and no error.
 */
#include <fmt/format.h>

#include <exception>

#include "common/exception/exception.h"
#include "common/procParser/parser_factory.h"
#include "src/vendorpackage/vendorpackage.h"

namespace ferncastle::vendorpackage {
namespace {

// The package's command environment and line parser, made once and kept.
const std::shared_ptr<env::Env>& packageEnv() {
  // A function-local static is initialised once, on first call, and the language makes that first
  // initialisation thread-safe.
  static const std::shared_ptr<env::Env> commands = env::FactoryEnvImpl{}.GetEnv();
  return commands;
}

const std::shared_ptr<procParser::Parser>& packageParser() {
  static const std::shared_ptr<procParser::Parser> parser =
      procParser::ParserFactoryImpl{}.GetParser();
  return parser;
}

// Package tool output: four tab-separated fields a line.
const procParser::Config kToolOutput{procParser::ModeSeparator, false, 0, "\t"};

}  // namespace

errors::Result<std::unique_ptr<io::ReadCloser>> getCommandReaderDefault(
    const std::string& name, const std::vector<std::string>& args) {
  // Each tool run is bounded by packageToolDeadline, a variable the tests shorten.
  return packageEnv()->GetCommandReaderWithDeadline(packageToolDeadline, name, args);
}

errors::Result<procParser::Data> parseOutputDefault(const procParser::Config& config,
                                                    io::Reader& reader) {
  return packageParser()->Parse(config, reader);
}

errors::Result<std::optional<std::vector<Component>>> vendorPackageInfo::GetAllInstalledSoftwares(
    const std::string& transactionID) {
  std::vector<Component> list;
  try {
    // Run without a shell: the quote characters reach the tools as written.
    auto [reader, err] = getCommandReader(
        "dpkg-query", {"-W", "-f='${Package}\t${Version}\t${Maintainer}\t${Installed-Size}\n'"});
    // Only a failure to get a reader switches to rpm.
    if (err) {
      auto [rpmReader, rpmErr] = getCommandReader(
          "rpm", {"-qa", "--queryformat", "'%{NAME}\t%{VERSION}\t%{DISTRIBUTION}\t%{Size}\n'"});
      if (rpmErr) {
        // The list is still empty here, and only rpm's error is returned; dpkg-query's error is
        // dropped.
        return {std::move(list), rpmErr};
      }
      reader = std::move(rpmReader);
    }
    io::StringReader nothing("");
    // A reader that is null without an error is parsed as empty input, giving an empty list.
    auto [data, parseErr] = parseOutput(kToolOutput, reader ? *reader : nothing);
    if (parseErr) {
      return {std::move(list), parseErr};
    }
    for (const auto& line : data.Lines) {
      // Short lines are skipped, such as the lone closing quote that ends the output.
      if (line.Values.size() < 4) {
        continue;
      }
      // Every record but the first starts after the previous record's closing quote.
      const std::string& field = line.Values[0];
      Component installed;
      // Strips every leading quote, so "''coreutils" becomes "coreutils". The min keeps an
      // all-quote field from passing npos to substr, which yields "" instead.
      installed.Name = field.substr(std::min(field.find_first_not_of('\''), field.size()));
      installed.Version = line.Values[1];
      installed.IsVendorComponent = true;
      list.push_back(std::move(installed));
    }
    return {std::move(list), nullptr};
  } catch (...) {
    // Every exception ends here: the caller gets nullopt with a null error, and only the log tells
    // it apart from success.
    const std::string fault = exception::Describe();
    log->Error(transactionID, "ErrFailedToQueryVendorPackage",
               "Error while fetching Install Software information,Error is {}, stack trace is {}",
               fault, exception::Stack::Capture(0).Format());
    return {std::nullopt, nullptr};
  }
}

}  // namespace ferncastle::vendorpackage
