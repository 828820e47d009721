#include "common/procParser/proc_reader.h"

#include <algorithm>

namespace ferncastle::procParser {

std::unique_ptr<procReader> procReaderFactoryImpl::GetReader(const Config& /*config*/,
                                                             io::Reader& reader) {
  return std::make_unique<procReaderScanner>(reader);
}

errors::Result<std::string> procReaderScanner::ReadLine() {
  for (;;) {
    if (stopped_) {
      return {"", errors::New("End of File")};
    }
    const std::string_view pending = std::string_view(buffer_).substr(start_);
    const size_t lf = pending.find('\n');
    if (lf != std::string_view::npos) {
      std::string_view line = pending.substr(0, lf);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      std::string out(line);
      start_ += lf + 1;
      return {std::move(out), nullptr};
    }
    if (ended_) {
      stopped_ = true;
      if (pending.empty()) {
        continue;
      }
      // The last line needs no line feed.
      std::string out(pending);
      start_ = buffer_.size();
      return {std::move(out), nullptr};
    }
    if (pending.size() >= kMaxLine) {
      // Too long for the scanner: reading stops as if the input had ended.
      stopped_ = true;
      continue;
    }
    // Keep only the unread bytes, then fill up to the limit.
    buffer_.erase(0, start_);
    start_ = 0;
    const size_t have = buffer_.size();
    const size_t room = std::min<size_t>(kMaxLine - have, 16384);
    buffer_.resize(have + room);
    auto [n, err] = reader_.Read(buffer_.data() + have, room);
    buffer_.resize(have + std::min(n, room));
    if (err || n == 0) {
      ended_ = true;
    }
  }
}

errors::Error procReaderScanner::Close() {
  if (auto* closer = dynamic_cast<io::Closer*>(&reader_)) {
    return closer->Close();
  }
  return nullptr;
}

}  // namespace ferncastle::procParser
