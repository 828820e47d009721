// Starts a program with the process state a broker may hand over:
//   inherit_wrapper [--ignore=SIG,...] [--block=SIG,...] [--close=FD,...]
//                   [--umask=OCTAL] -- PROGRAM [ARG...]
// Set at the last step, so no shell or tool in between changes it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits on commas and converts each item with std::stoi: "2,15" gives {2, 15}. A trailing comma
// adds nothing, because the loop stops once start reaches the end, while an empty or non-numeric
// item makes std::stoi throw.
std::vector<int> numbers(const std::string& list) {
  std::vector<int> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) {
      end = list.size();
    }
    out.push_back(std::stoi(list.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::vector<int> closeFds;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--ignore") {
      for (const int sig : numbers(value)) {
        ::signal(sig, SIG_IGN);
      }
    } else if (name == "--block") {
      sigset_t set;
      sigemptyset(&set);
      for (const int sig : numbers(value)) {
        sigaddset(&set, sig);
      }
      ::sigprocmask(SIG_BLOCK, &set, nullptr);
    } else if (name == "--close") {
      // The list is only stored here and closed just before execv, after every error path, so a
      // usage message can still reach descriptor 2. A later --close replaces an earlier one.
      closeFds = numbers(value);
    } else if (name == "--umask") {
      ::umask(static_cast<mode_t>(std::stoi(value, nullptr, 8)));
    } else {
      std::fprintf(stderr, "inherit_wrapper: unknown option %s\n", arg.c_str());
      return 125;
    }
  }
  // 125 marks the wrapper's own usage errors, apart from the statuses of the program it starts.
  if (i >= argc) {
    std::fprintf(stderr, "inherit_wrapper: no program\n");
    return 125;
  }
  for (const int fd : closeFds) {
    ::close(fd);
  }
  ::execv(argv[i], argv + i);
  // Reached only when execv fails; 127 matches the status a shell gives for a command it could not
  // run.
  return 127;
}
