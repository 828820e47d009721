/*
 * Declares how a program learns its configuration path, log path and own folder from its argument
 * list: an interface, its one implementation serviceInit, and a factory that shares one
 * process-wide instance. SetupOsArgs has to run before the getters mean anything. It records the
 * defaults and the two indexes, then replaces each default with the argument at its index when
 * that argument exists and is not empty, and finally takes the folder of the program found from
 * argument zero.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ferncastle::clar {

// The configuration and log paths taken from the argument list, and the
// directory the program was started from.
class ServiceInit {
 public:
  virtual ~ServiceInit() = default;
  virtual void SetupOsArgs(const std::string& defaultConfigPath, const std::string& defaultLogPath,
                           const std::vector<std::string>& args, int configIndex, int logIndex) = 0;
  [[nodiscard]] virtual std::string GetConfigPath() const = 0;
  [[nodiscard]] virtual std::string GetLogFilePath() const = 0;
  [[nodiscard]] virtual std::string GetExecutablePath() const = 0;
};

class serviceInit final : public ServiceInit {
 public:
  void SetupOsArgs(const std::string& defaultConfigPath, const std::string& defaultLogPath,
                   const std::vector<std::string>& args, int configIndex, int logIndex) override;
  [[nodiscard]] std::string GetConfigPath() const override { return configFilePath; }
  [[nodiscard]] std::string GetLogFilePath() const override { return logFilePath; }
  [[nodiscard]] std::string GetExecutablePath() const override { return executablePath; }

 private:
  void setupConfigFile(const std::vector<std::string>& args);
  void setupLogFile(const std::vector<std::string>& args);
  void setupExecutablePath(const std::vector<std::string>& args);

  std::string configFilePath;
  int configIndex = 0;
  std::string logFilePath;
  int logIndex = 0;
  // Stays empty when no program path can be found.
  std::string executablePath;
};

std::shared_ptr<ServiceInit> newServiceInit();

struct ServiceInitFactoryImpl {
  // The process-wide instance, made on the first call.
  [[nodiscard]] std::shared_ptr<ServiceInit> GetServiceInit() const;
};

}  // namespace ferncastle::clar
