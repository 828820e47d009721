/*
 * Walks the folder named by exeDir followed by GotoFolderForPlugin, probing each executable for
 * its version and listing each file that is kept with its SHA-256 digest. Each entry passes
 * through probeStep, which applies the skip rules and runs the probe, and then gets its digest in
 * one of two ways. The sequential path, visit and calculateChecksum, hashes each file in turn. The
 * pipelined path, queueChecksum, reserves a HashPool slot in walk order, answers the digest from
 * the cache or hands the open file to a worker, and fills the digests in once the pool has
 * finished. Each walk resets outcome and pending; a changed cache waits in pending until saveCache
 * writes it.
 */
#include "src/handler/version/component_version.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "common/checksum/digest.h"
#include "common/checksum/interface.h"
#include "common/exception/exception.h"
#include "common/io/file.h"
#include "common/io/io.h"
#include "common/path/path.h"
#include "common/path/walk.h"
#include "common/process/process.h"
#include "common/timeutil/time.h"
#include "common/trust/gate.h"
#include "common/unicode/unicode.h"
#include "src/system/is_executable.h"

namespace ferncastle::handler::version {
namespace {

// The SHA-256 of an open file. A FIFO or a device could be read without end;
// a folder fails on reading.
errors::Result<std::string> sha256Of(io::File& file, const std::string& path) {
  // fstat on the descriptor itself, so the type checked is the type of what was opened, not of
  // whatever the path names by now.
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) {
    return {"", io::Errno("stat", path, errno)};
  }
  if (!S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) {
    return {"", errors::New(path + " is not a regular file")};
  }
  // The service is looked up anew on every call; a failed lookup is returned as the file's error.
  auto [service, serviceErr] = checksum::GetChecksumService(checksum::kSHA256);
  if (serviceErr) {
    return {"", serviceErr};
  }
  return service->Calculate(file);
}

// Case-insensitive substring match on the last path element only: fragment "LOG" matches
// "/a/b/app.log", but not "/logs/x", whose base name is "x".
bool fileNameMatches(const std::string& path, const std::string& fragment) {
  return unicode::ToLower(path::Base(path)).find(unicode::ToLower(fragment)) != std::string::npos;
}

// The plugin's own files, which come and go while other runs write: the
// checksum cache, its temporary files and those of the replaced files.
bool isOwnFileName(const std::string& name) {
  return cache::IsCacheFileName(name) || io::IsReplaceTempName(name);
}

// A device and inode pair names a folder whatever path spelling led to it.
struct FolderId {
  dev_t device;
  ino_t inode;
};

// Leaves the plugin's own files out of the walk where they lie in one of
// `folders`; folders are told apart by identity, whatever their spelling.
path::LeaveOut ownFilesLeftOut(const std::vector<std::string>& folders) {
  std::vector<FolderId> ids;
  for (const std::string& folder : folders) {
    struct stat info {};
    // Folders that are empty or cannot be stat'ed are dropped silently; if none remain, no filter
    // is returned at all.
    if (!folder.empty() && ::stat(folder.c_str(), &info) == 0) {
      ids.push_back({info.st_dev, info.st_ino});
    }
  }
  if (ids.empty()) {
    return nullptr;
  }
  // The name is tested first, so a folder is stat'ed only for names that look like the plugin's
  // own files.
  return [ids = std::move(ids)](const std::string& folder, int folderFd, const std::string& name) {
    if (!isOwnFileName(name)) {
      return false;
    }
    struct stat info {};
    // Uses the walk's open folder descriptor when there is one, else the folder path; a failed
    // stat keeps the entry in the walk.
    if ((folderFd >= 0 ? ::fstat(folderFd, &info) : ::stat(folder.c_str(), &info)) != 0) {
      return false;
    }
    return std::any_of(ids.begin(), ids.end(), [&](const FolderId& id) {
      return id.device == info.st_dev && id.inode == info.st_ino;
    });
  };
}

// Seconds and nanoseconds of the modification time, given in local time.
timeutil::Time modificationTime(const struct stat& info) {
  return timeutil::Time::FromUnix(info.st_mtim.tv_sec, static_cast<int32_t>(info.st_mtim.tv_nsec))
      .Local();
}

}  // namespace

componentDiscovery::componentDiscovery(std::shared_ptr<logger::Log> log,
                                       std::shared_ptr<conf::Service> configService,
                                       std::shared_ptr<json::DeserializerJSON> reader)
    : logger(std::move(log)), config(std::move(configService)), deserializer(std::move(reader)) {}

errors::Result<std::pair<std::vector<Component>, std::vector<File>>>
componentDiscovery::componentVersion(const std::string& exeDir, const std::string& transactionID) {
  // Whether this walk is sequential or pipelined rests on the default settings' workers and
  // cacheFolder.
  return componentVersion(exeDir, transactionID, WalkSettings{});
}

errors::Result<std::pair<std::vector<Component>, std::vector<File>>>
componentDiscovery::componentVersion(const std::string& exeDir, const std::string& transactionID,
                                     const WalkSettings& settings) {
  // Reset first, so lastCache and cachePending describe only this walk, and a failed walk leaves
  // nothing for saveCache to write.
  outcome = CacheOutcome{};
  pending.reset();
  // No separator: a subfolder or sibling is named as "/sub" or "/../agent".
  // Read once: every entry of the walk sees the same configuration.
  const conf::Config cfg = config->Get();
  // For example, "/opt/agent" followed by "/sub" gives "/opt/agent/sub".
  const std::string root = exeDir + cfg.GotoFolderForPlugin;
  const path::LeaveOut leaveOut = ownFilesLeftOut(settings.ownFolders);
  // Only with no workers and no cache folder does the walk go file by file on this thread.
  if (settings.workers > 0 || !settings.cacheFolder.empty()) {
    return pipelined(cfg, root, transactionID, settings, leaveOut);
  }
  std::vector<Component> components;
  std::vector<File> files;
  const errors::Error err = path::WalkEntries(
      root,
      [&](const path::WalkEntry& e) {
        return visit(cfg, root, e.path, e.info, e.err, transactionID, components, files);
      },
      path::WalkFS{path::LstatDefault, path::ReadDirNamesDefault}, leaveOut);
  // Every listed file was read and hashed here, so read equals the number of files.
  outcome.read = files.size();
  if (err) {
    // What was collected before the failure is still returned, together with the error.
    return {{std::move(components), std::move(files)}, errors::Annotate(err, "PathWalkFailed")};
  }
  return {{std::move(components), std::move(files)}, nullptr};
}

// Holds references to the caller's configuration, root, transaction ID and settings, so it must
// not outlive the pipelined call. cleanRoot is computed once for the prefix test in queueChecksum.
struct componentDiscovery::Pipeline {
  const conf::Config& cfg;
  const std::string& root;
  const std::string cleanRoot;
  const std::string& transactionID;
  const WalkSettings& settings;
  HashPool pool;
  // The cache as read, and the lookup that answers from it.
  cache::Loaded loaded;
  // Empty without a cache folder; then no digest is ever answered from the cache.
  std::optional<cache::Lookup> lookup;
};

errors::Result<std::pair<std::vector<Component>, std::vector<File>>> componentDiscovery::pipelined(
    const conf::Config& cfg, const std::string& root, const std::string& transactionID,
    const WalkSettings& settings, const path::LeaveOut& leaveOut) {
  std::vector<Component> components;
  std::vector<File> files;
  Pipeline run{
      cfg,
      root,
      path::Clean(root),
      transactionID,
      settings,
      HashPool(settings.workers, settings.queueLimit, settings.clock, logger, transactionID),
      {},
      std::nullopt};
  if (!settings.cacheFolder.empty()) {
    run.loaded = cache::Load(settings.cacheFolder, root);
    files.reserve(run.loaded.cache.size());  // the folder as it was last time
    // The state is "trusted" or the loader's reason, and is overwritten below when the lookup
    // drops the cache.
    outcome.state = run.loaded.trusted ? "trusted" : run.loaded.reason;
    run.lookup.emplace(run.loaded.cache, settings.recheckHours, settings.clock);
    if (run.lookup->Dropped()) {
      outcome.state = "dropped: the clock was set back";
    }
  }
  // Ends the walk once a worker has failed: the entries after it cannot matter.
  static const errors::Error kStopped = errors::New("stopped after a failed read");
  errors::Error walkErr = path::WalkEntries(
      root,
      [&](const path::WalkEntry& e) -> errors::Error {
        // Checked before each entry, so the walk ends at the first entry after a worker reports a
        // failure.
        if (run.pool.Failed()) {
          return kStopped;
        }
        auto [listed, err] = probeStep(cfg, e.path, e.info, e.err, transactionID, components);
        if (err || !listed) {
          return err;
        }
        // opened stays empty unless the walk's descriptor is valid; queueChecksum then opens and
        // stats the file itself.
        EntryInfo entry{e.path, e.dirFd, e.name, *e.info, std::nullopt, e.opened};
        if (e.opened != nullptr && e.opened->valid()) {
          entry.opened = *e.info;  // the walk examined it through this descriptor
        }
        return queueChecksum(run, entry, files);
      },
      path::AtFS(), leaveOut);
  // Finish is called before any slot is read below.
  run.pool.Finish();
  // A read failure found by a worker comes before whatever stopped the walk.
  if (const auto failed = run.pool.FirstFailure()) {
    // The first failed read wins over the walk's own error. Files from that index on are dropped:
    // a failure at index 3 of 10 queued files keeps files 0 to 2.
    walkErr = run.pool[*failed].err;
    files.resize(*failed);
  }
  // Slot i belongs to files[i], because queueChecksum reserves a slot and pushes a file together,
  // with no return in between.
  for (size_t i = 0; i < files.size(); ++i) {
    const HashSlot& slot = run.pool[i];
    files[i].Checksum = checksum::Hex(slot.digest);
    outcome.reused += slot.reused ? 1 : 0;
  }
  // Taken from the pool rather than files.size(), since digests answered by the cache are not
  // read.
  outcome.read = run.pool.FilesRead();
  if (walkErr) {
    return {{std::move(components), std::move(files)}, errors::Annotate(walkErr, "PathWalkFailed")};
  }
  // Every file answered by its own record, and no record left over: the
  // cache would be written again as it is.
  const bool unchanged = run.loaded.trusted && run.lookup && !run.lookup->Dropped() &&
                         outcome.reused == files.size() && files.size() == run.loaded.cache.size();
  if (!settings.cacheFolder.empty() && !unchanged) {
    cache::Cache::Builder records(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const HashSlot& slot = run.pool[i];
      // Only regular files have an identity, so only they get a record; the result of Add is
      // ignored.
      if (slot.identity) {
        (void)records.Add(files[i].Path,
                          cache::Entry{*slot.identity, slot.digest, slot.computedAtNs});
      }
    }
    cache::Cache fresh = std::move(records).Build();
    // A cache with the same content as the one loaded is not queued for writing.
    if (cache::Changed(run.loaded, fresh)) {
      pending = PendingCache{settings.cacheFolder, root, std::move(fresh)};
    }
  }
  return {{std::move(components), std::move(files)}, nullptr};
}

errors::Error componentDiscovery::queueChecksum(Pipeline& run, EntryInfo& entry,
                                                std::vector<File>& files) {
  const std::string& path = entry.path;
  auto failed = [&](const errors::Error& cause) {
    return errors::New(fmt::format("calculating checksum for {}: {}", path, cause));
  };
  // A clean path below the root, as the walk joins them, needs only the root
  // cut off.
  std::string relativePath;
  const std::string& base = run.cleanRoot;
  // Fast path: root "/opt/a" and path "/opt/a/x/y" give "x/y". The root itself, the root with a
  // trailing "/", and any unclean path go through normalizePath instead.
  if (path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 &&
      path[base.size()] == '/' && path::IsClean(path)) {
    relativePath = path.substr(base.size() + 1);
  } else {
    auto [relative, relErr] = normalizePath(run.root, path);
    if (relErr) {
      return failed(relErr);
    }
    relativePath = std::move(relative);
  }
  // As the path would be opened: a link is followed, a FIFO does not block.
  auto open = [&] {
    // With a folder descriptor the bare name is opened relative to it; otherwise the full path is
    // opened from the working directory.
    return io::Fd(::openat(entry.folderFd < 0 ? AT_FDCWD : entry.folderFd,
                           entry.folderFd < 0 ? path.c_str() : entry.name.c_str(),
                           O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  };
  io::Fd fd;
  // The walk's descriptor is taken over only when its stat came from that descriptor; it is moved
  // out, so entry.fd is left without it.
  if (entry.fd != nullptr && entry.fd->valid() && entry.opened) {
    fd = std::move(*entry.fd);
  } else {
    fd = open();
    // Retried once, and only when descriptors ran out.
    if (!fd.valid() && (errno == EMFILE || errno == ENFILE)) {
      // The queue holds descriptors: once it is empty they are free again.
      run.pool.Drain();
      fd = open();
    }
    if (!fd.valid()) {
      return failed(io::Errno("open", path, errno));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
      return failed(io::Errno("stat", path, errno));
    }
    // The stat comes from the opened descriptor, so a followed link is judged by its target.
    entry.opened = status;
  }
  const struct stat& opened = *entry.opened;
  // A FIFO or a device could be read without end; a folder fails on reading.
  if (!S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) {
    return failed(errors::New(path + " is not a regular file"));
  }
  // Reserved only after every early return, so each reserved slot has a matching entry in files.
  const size_t index = run.pool.Reserve();
  HashSlot& slot = run.pool[index];
  if (S_ISREG(opened.st_mode)) {
    // Folders get no identity, so they are neither looked up in the cache nor recorded in it.
    slot.identity = cache::IdentityOf(opened);
  }
  if (run.lookup && slot.identity) {
    const int raw = fd.get();
    // The file system type is passed as a callable, so fstatfs runs only if FindRecord invokes it.
    const cache::FileSystemType type = [&] { return run.settings.fileSystemType(raw); };
    if (const cache::Entry* record = run.lookup->FindRecord(relativePath, *slot.identity, type)) {
      slot.digest = record->digest;
      slot.computedAtNs = record->computedAtNs;
      slot.reused = true;
    }
  }
  // The checksum stays empty until pipelined copies it from the slot after the pool finishes.
  files.push_back(File{std::move(relativePath), ""});
  if (!slot.reused) {
    // Only files not answered by the cache hand their descriptor and size to a worker.
    run.pool.Submit(index, std::move(fd), path, opened.st_size);
  }
  return nullptr;
}

errors::Error componentDiscovery::saveCache() {
  if (!pending) {
    return nullptr;
  }
  // Moved out and reset before saving, so a second call writes nothing, even when Save fails.
  const PendingCache written = std::move(*pending);
  pending.reset();
  return cache::Save(written.folder, written.root, written.records);
}

errors::Error componentDiscovery::visit(const conf::Config& cfg, const std::string& root,
                                        const std::string& path, const struct stat* info,
                                        const errors::Error& walkErr,
                                        const std::string& transactionID,
                                        std::vector<Component>& components,
                                        std::vector<File>& files) {
  // Sequential step: the skip rules and the probe come first, then a blocking checksum of the same
  // path.
  auto [listed, err] = probeStep(cfg, path, info, walkErr, transactionID, components);
  if (err || !listed) {
    return err;
  }
  // Opens the path again, independently of the walk's stat of it.
  auto [sum, sumErr] = calculateChecksum(root, path, transactionID);
  if (sumErr) {
    return sumErr;
  }
  files.push_back(File{std::move(sum.relativePath), std::move(sum.checksum)});
  return nullptr;
}

errors::Result<bool> componentDiscovery::probeStep(const conf::Config& cfg, const std::string& path,
                                                   const struct stat* info,
                                                   const errors::Error& walkErr,
                                                   const std::string& transactionID,
                                                   std::vector<Component>& components) {
  logger->Debug(transactionID, "Walking : {}", path);
  // Errors include SkipDir for a skipped folder; it goes back to the walk like any other error.
  auto [probe, err] = hasVersion(cfg, path, info, walkErr, transactionID);
  if (err) {
    return {false, err};
  }
  if (probe) {
    // info is non-null here: hasVersion returns an error when it is null.
    components.push_back(executableVersion(path, *info, transactionID));
    // A child that could not start for lack of resources fails the request:
    // the rest of the walk would fail the same way.
    if (auto lack = process::LackOfResources()) {
      return {false, lack};
    }
  }
  // Folders are never listed; files named by FilesToSkip are neither probed nor listed.
  return {!S_ISDIR(info->st_mode) && !isFileToBeSkipped(cfg, path, *info, transactionID), nullptr};
}

errors::Result<bool> componentDiscovery::hasVersion(const conf::Config& cfg,
                                                    const std::string& path,
                                                    const struct stat* info,
                                                    const errors::Error& walkErr,
                                                    const std::string& transactionID) {
  // A walk error or missing stat is annotated with the path and ends this entry with an error
  // instead of a probe.
  if (walkErr || info == nullptr) {
    const errors::Error cause = walkErr ? walkErr : errors::New("no file information");
    return {false,
            errors::Annotate(cause, fmt::format("PanicPreventation for Application  {}", path))};
  }
  if (S_ISDIR(info->st_mode)) {
    const std::string name = path::Base(path);
    // Folder names are compared case-insensitively against FoldersToSkip.
    for (const std::string& folder : cfg.FoldersToSkip) {
      if (unicode::EqualFold(name, folder)) {
        logger->Info(transactionID, "Skipping Directory from finding the version: {}", path);
        return {false, path::SkipDir()};
      }
    }
  } else if (isFileToBeSkipped(cfg, path, *info, transactionID)) {
    return {false, nullptr};
  }
  // A folder not skipped still goes through IsExecutable.
  return {system::IsExecutable(path, *info), nullptr};
}

bool componentDiscovery::isFileToBeSkipped(const conf::Config& cfg, const std::string& path,
                                           const struct stat& info,
                                           const std::string& transactionID) {
  if (S_ISDIR(info.st_mode)) {
    return false;
  }
  for (const std::string& fragment : cfg.FilesToSkip) {
    if (fileNameMatches(path, fragment)) {
      logger->Info(transactionID, "Skipping file from finding the version: {}", path);
      return true;
    }
  }
  return false;
}

Component componentDiscovery::executableVersion(const std::string& path, const struct stat& info,
                                                const std::string& transactionID) {
  // A failed probe still yields a component; only its Version string shows the failure.
  auto [record, err] = readApplicationVersion(path, info, transactionID);
  Component component;
  component.Name = path::Base(path);
  // A caught fault gives no record: listed like any other failed probe.
  component.Version = err || !record
                          ? fmt::format("MissingVersionImplementation for Application : {}", path)
                          : record->ProductVersion;
  component.LastModifiedOn = modificationTime(info);
  return component;
}

errors::Result<std::optional<app::Version>> componentDiscovery::readApplicationVersion(
    const std::string& path, const struct stat& /*info*/, const std::string& transactionID) {
  // Logs the caught fault with a stack trace; the caller then sees no record and no error.
  auto recovered = [&](const std::string& fault) {
    logger->Info(transactionID,
                 "executableVersion recovered for Application : {}, Error : {}, Trace : {}", path,
                 fault, exception::Stack::Capture(1).Format());
  };
  try {
    // Run only what nobody else could have changed, and by its canonical
    // path, so the file checked is the file that runs.
    const trust::Admission admitted = trust::InstalledGate()->Admit(path);
    if (!admitted.allowed) {
      return {std::nullopt, errors::New(fmt::format("{} is not safe to run", path))};
    }
    process::Options options;
    // A path without a directory would be looked up on PATH.
    options.program = path.find('/') == std::string::npos ? "./" + path : path;
    // The file handed over by the gate goes to the process options beside the program path.
    options.file = admitted.file;
    options.args = {"Version"};
    options.out = process::Stream::kCapture;
    options.err = process::Stream::kDiscard;
    options.deadline = kProbeDeadline;
    const process::Result run = process::Run(options);
    errors::Error failure = run.Error();
    // Output cut off at the capture limit is a failure even when the process itself succeeded.
    if (!failure && run.truncated) {
      failure = errors::New(fmt::format("output above the limit of {} bytes", run.captureLimit));
    }
    if (failure) {
      return {
          std::nullopt,
          errors::Annotate(failure, fmt::format("InvocationFailed for Application of {}", path))};
    }
    app::Version record;
    // Standard output is parsed as JSON into the version record; the annotation carries the raw
    // output.
    if (errors::Error err = deserializer->ReadString(json::Into(record), run.out)) {
      return {std::nullopt,
              errors::Annotate(err, fmt::format("DeserializationFailed for : {}", run.out))};
    }
    return {std::move(record), nullptr};
  } catch (...) {
    recovered(exception::Describe());
  }
  // Reached only after a caught exception.
  return {std::nullopt, nullptr};
}

errors::Result<FileChecksum> componentDiscovery::calculateChecksum(
    const std::string& root, const std::string& path, const std::string& transactionID) {
  auto failed = [&](const errors::Error& cause) {
    return errors::Result<FileChecksum>{
        {}, errors::New(fmt::format("calculating checksum for {}: {}", path, cause))};
  };
  // The relative path is computed first, so a path outside the root fails before the file is
  // opened.
  auto [relativePath, relErr] = normalizePath(root, path);
  if (relErr) {
    return failed(relErr);
  }
  // Not blocking: opening a FIFO must not wait for a writer.
  auto [file, openErr] = io::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (openErr) {
    return failed(openErr);
  }
  // The checksum error is reported only after the file is closed.
  auto [sum, sumErr] = sha256Of(file, path);
  // A failed close is only logged.
  if (auto closeErr = file.Close()) {
    logger->Error(transactionID, "ErrFileOperation",
                  "Unable to close file {} after calculating checksum, error : {}", path, closeErr);
  }
  if (sumErr) {
    return failed(sumErr);
  }
  return {{std::move(relativePath), std::move(sum)}, nullptr};
}

errors::Result<std::string> componentDiscovery::normalizePath(const std::string& root,
                                                              const std::string& path) {
  // Both sides are cleaned first: root "/opt/a/" and path "/opt/a/x/../y" give "y".
  auto [relative, err] = path::Rel(path::Clean(root), path::Clean(path));
  if (err) {
    return {"",
            errors::New(fmt::format("normalizing path {} relative to {}: {}", path, root, err))};
  }
  return {std::move(relative), nullptr};
}

}  // namespace ferncastle::handler::version
