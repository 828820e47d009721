/*
 * Plain structs for the agent manifest, each paired with a JsonFields table that maps its members
 * to JSON keys, all marked kOmitEmpty. Nested members (OS, URL, Checksum, Package) are read and
 * written through their own tables, found by overload on a pointer of the struct's type. The order
 * of a tuple is the order in which the keys are written. A member absent from its table has no
 * key.
 */
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "common/json/fields.h"

namespace ferncastle::resource_model::agent::autoupdate {

struct OS {
  std::string Name;
  std::string Type;
  std::string Version;
};

struct URL {
  std::vector<std::string> Schemes;
  std::string BaseURL;
  std::string ResourcePath;
};

struct Checksum {
  std::string Type;
  std::string Value;
};

// One package of the agent.
struct Package {
  std::string Name;
  std::string Type;
  std::string OperatingSystem;
  std::string Version;
  std::string SourceURL;
  std::vector<URL> URLs;
  std::string Operation;
  std::string Arch;
  // The type is qualified because the member has the same name as the Checksum type, and the plain
  // name would then refer to the member inside Package.
  std::vector<autoupdate::Checksum> Checksum;
  // With kOmitEmpty, the false default leaves "cacheable" out of the written text.
  bool Cacheable = false;
};

// The local agent manifest: the agent's version and the packages it consists of.
struct GlobalManifest {
  std::string ProductVersion;
  std::string Version;
  std::vector<OS> SupportedOS;
  std::vector<std::string> SupportedArch;
  std::vector<Package> Packages;
};

// The pointer argument is only an overload tag and is never dereferenced, so a null pointer of the
// right type is enough.
constexpr auto JsonFields(const OS*) {
  return std::make_tuple(json::F("name", &OS::Name, json::kOmitEmpty),
                         json::F("type", &OS::Type, json::kOmitEmpty),
                         json::F("version", &OS::Version, json::kOmitEmpty));
}

constexpr auto JsonFields(const URL*) {
  return std::make_tuple(json::F("schemes", &URL::Schemes, json::kOmitEmpty),
                         json::F("baseUrl", &URL::BaseURL, json::kOmitEmpty),
                         json::F("resourcePath", &URL::ResourcePath, json::kOmitEmpty));
}

constexpr auto JsonFields(const Checksum*) {
  return std::make_tuple(json::F("type", &Checksum::Type, json::kOmitEmpty),
                         json::F("value", &Checksum::Value, json::kOmitEmpty));
}

constexpr auto JsonFields(const Package*) {
  // "operating_system" is spelled differently from the camelCase keys around it, and the file must
  // use it exactly that way.
  return std::make_tuple(json::F("name", &Package::Name, json::kOmitEmpty),
                         json::F("type", &Package::Type, json::kOmitEmpty),
                         json::F("operating_system", &Package::OperatingSystem, json::kOmitEmpty),
                         json::F("version", &Package::Version, json::kOmitEmpty),
                         json::F("sourceUrl", &Package::SourceURL, json::kOmitEmpty),
                         json::F("urls", &Package::URLs, json::kOmitEmpty),
                         json::F("operation", &Package::Operation, json::kOmitEmpty),
                         json::F("arch", &Package::Arch, json::kOmitEmpty),
                         json::F("checksum", &Package::Checksum, json::kOmitEmpty),
                         json::F("cacheable", &Package::Cacheable, json::kOmitEmpty));
}

constexpr auto JsonFields(const GlobalManifest*) {
  return std::make_tuple(
      json::F("productVersion", &GlobalManifest::ProductVersion, json::kOmitEmpty),
      json::F("version", &GlobalManifest::Version, json::kOmitEmpty),
      json::F("supportedOS", &GlobalManifest::SupportedOS, json::kOmitEmpty),
      json::F("supportedArch", &GlobalManifest::SupportedArch, json::kOmitEmpty),
      json::F("packages", &GlobalManifest::Packages, json::kOmitEmpty));
}

}  // namespace ferncastle::resource_model::agent::autoupdate
