#pragma once

#include <functional>
#include <string>

#include "common/errors/errors.h"

namespace ferncastle::system {

// The platform product the agent runs on.
inline const std::string kProductName = "Kestova";
// Its Debian package name.
inline const std::string kDebianPackage = "kestova";

// Where the installed platform version is kept and the script that tells a
// Debian installation about a new one. Variables so tests can point them
// into a temporary folder.
inline std::string platformVersionFile = "/opt/Kestova/tmptools/.KestovaVersionFile";
inline std::string debianUpdateScript = "/opt/Kestova/tmptools/update-debian-version.sh";

// The product type of the current request, set by the version handler from
// the "Product-Type" header.
inline std::string ProductType = kProductName;

errors::Result<std::string> getPlatformVersion(const std::string& product);
errors::Result<std::string> updatePlatformVersion(const std::string& product,
                                                  const std::string& transactionID,
                                                  const std::string& version);
errors::Error writeVersionFileDefault(const std::string& version);
errors::Error updateDebianPackageVersionDefault(const std::string& version);

// The installed platform version, or empty text when the product is not the platform.
inline std::function<errors::Result<std::string>(const std::string& product)> GetPlatformVersion =
    getPlatformVersion;
// Applies a version (reduced to three parts) to the platform when the product
// is the current product type; returns the version applied, or empty text.
inline std::function<errors::Result<std::string>(
    const std::string& product, const std::string& transactionID, const std::string& version)>
    UpdatePlatformVersion = updatePlatformVersion;
// Replaces the content of the platform version file.
inline std::function<errors::Error(const std::string& version)> writeVersionFile =
    writeVersionFileDefault;
// Hands the version to the platform's update script when the platform is a Debian package.
inline std::function<errors::Error(const std::string& version)> updateDebianPackageVersion =
    updateDebianPackageVersionDefault;

}  // namespace ferncastle::system
