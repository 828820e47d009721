#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "common/json/fields.h"
#include "common/timeutil/time.h"

namespace ferncastle::resource_model::agent::version {

// One component of the agent: a discovered executable or a vendor package.
struct Component {
  std::string Name;
  std::string Version;  // the reported version, or a failure text
  bool IsVendorComponent = false;
  std::string Status;  // a failure status of a vendor component
  timeutil::Time LastModifiedOn;
};

// One file of the component folder with its digest.
struct File {
  std::string Path;  // relative to the walk root, "/" between parts
  std::string Checksum;
};

// The version report of the agent.
struct AgentVersion {
  std::string CreatedBy;
  std::string Name;
  std::string Type;
  std::string PartnerID;
  std::string ClientID;
  std::string SiteID;
  std::string AgentID;
  std::string EndpointID;
  std::string ProductVersion;
  std::string ManifestVersion;
  timeutil::Time AgentTimestampUTC;
  timeutil::Time DCTimestampUTC;
  // Lists, never absent: an empty one is written as [].
  std::vector<Component> Components;
  std::vector<File> Files;
};

constexpr auto JsonFields(const Component*) {
  return std::make_tuple(json::F("name", &Component::Name), json::F("version", &Component::Version),
                         json::F("isVendorComponent", &Component::IsVendorComponent),
                         json::F("status", &Component::Status, json::kOmitEmpty),
                         json::F("lastModifiedOn", &Component::LastModifiedOn));
}

constexpr auto JsonFields(const File*) {
  return std::make_tuple(json::F("path", &File::Path), json::F("checksum", &File::Checksum));
}

constexpr auto JsonFields(const AgentVersion*) {
  return std::make_tuple(json::F("createdBy", &AgentVersion::CreatedBy, json::kOmitEmpty),
                         json::F("name", &AgentVersion::Name), json::F("type", &AgentVersion::Type),
                         json::F("partnerId", &AgentVersion::PartnerID, json::kOmitEmpty),
                         json::F("clientId", &AgentVersion::ClientID, json::kOmitEmpty),
                         json::F("siteId", &AgentVersion::SiteID, json::kOmitEmpty),
                         json::F("agentId", &AgentVersion::AgentID, json::kOmitEmpty),
                         json::F("endpointId", &AgentVersion::EndpointID, json::kOmitEmpty),
                         json::F("productVersion", &AgentVersion::ProductVersion, json::kOmitEmpty),
                         json::F("manifestVersion", &AgentVersion::ManifestVersion),
                         json::F("agentTimestampUTC", &AgentVersion::AgentTimestampUTC),
                         json::F("dcTimestampUTC", &AgentVersion::DCTimestampUTC),
                         json::F("components", &AgentVersion::Components),
                         json::F("files", &AgentVersion::Files));
}

}  // namespace ferncastle::resource_model::agent::version
