#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include "common/trust/trust.h"

// For tests: a file tree held in memory behind the checker's seam.
namespace ferncastle::trust {

constexpr uid_t kUser = 500;   // the plugin's effective user in the fake tree
constexpr gid_t kGroup = 500;  // and its effective group
constexpr uid_t kOther = 1000;

// A file tree held in memory behind the checker's seam, counting each call.
class FakeTree {
 public:
  struct Node {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool acl = false;
    std::string target;
    int err = 0;  // what looking at the entry fails with
  };

  FakeTree() {
    Dir("/");
    Dir("/usr");
    Dir("/usr/bin");
    File("/usr/bin/tool");
    Dir("/usr/lib");
    File("/usr/lib/real");
    Link("/bin", "usr/bin");
    Dir("/opt");
    Dir("/tmp", 01777);
  }

  Node& Dir(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0) {
    return nodes_[path] = Node{S_IFDIR | mode, uid, gid, false, "", 0};
  }
  Node& File(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0) {
    return nodes_[path] = Node{S_IFREG | mode, uid, gid, false, "", 0};
  }
  Node& Link(const std::string& path, const std::string& target, uid_t uid = 0) {
    return nodes_[path] = Node{S_IFLNK | 0777, uid, 0, false, target, 0};
  }
  Node& At(const std::string& path) { return nodes_.at(path); }

  FileInfo Seam(std::string cwd = "/") {
    FileInfo info;
    info.lstat = [this](const std::string& path, struct stat& st) {
      ++lstats;
      auto it = nodes_.find(path);
      if (it == nodes_.end()) {
        return ENOENT;
      }
      if (it->second.err != 0) {
        return it->second.err;
      }
      st = {};
      st.st_mode = it->second.mode;
      st.st_uid = it->second.uid;
      st.st_gid = it->second.gid;
      st.st_dev = 1;
      st.st_ino = static_cast<ino_t>(std::hash<std::string>{}(path));
      return 0;
    };
    info.readlink = [this](const std::string& path, std::string& target) {
      ++readlinks;
      target = nodes_.at(path).target;
      return 0;
    };
    info.hasAccessAcl = [this](const std::string& path, bool& present) {
      ++acls;
      present = nodes_.at(path).acl;
      return 0;
    };
    info.cwd = [cwd] { return cwd; };
    info.euid = kUser;
    info.egid = kGroup;
    return info;
  }

  int lstats = 0;
  int readlinks = 0;
  int acls = 0;

 private:
  std::map<std::string, Node> nodes_;
};

}  // namespace ferncastle::trust
