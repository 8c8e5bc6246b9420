// A ZIP archive held in memory (libzip), read one entry at a time with bounded inflation.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

struct zip;

namespace qvn::filetext {

enum class EntryStatus {
  ok,
  missing,   // no entry of that exact name
  over_cap,  // the entry inflates past the per-entry or the archive's remaining budget
  failed,    // encrypted, unsupported compression, corrupt data or a bad checksum
};

struct EntryRead {
  EntryStatus status = EntryStatus::failed;
  std::string data;  // the whole inflated entry when status is ok, else empty
};

class ZipArchive {
 public:
  // Opens `bytes` (not copied: they must outlive the archive). Null when they are not a
  // ZIP archive libzip can open or are inconsistent (two entries of one name, local
  // headers that disagree with the central directory).
  static std::unique_ptr<ZipArchive> open(std::string_view bytes, std::uint64_t entry_cap,
                                          std::uint64_t total_cap);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  bool has_entry(const std::string& name) const;
  // Reads the entry of exactly this name to its end. The bytes inflated count against
  // the archive's total budget, also when the entry turns out to be over the cap.
  // `part_cap` lowers the per-entry cap for parts that are small in any real file.
  EntryRead read(const std::string& name,
                 std::uint64_t part_cap = std::numeric_limits<std::uint64_t>::max());

 private:
  explicit ZipArchive(struct zip* archive, std::uint64_t entry_cap, std::uint64_t total_cap);
  struct zip* archive_;
  std::uint64_t entry_cap_;
  std::uint64_t budget_left_;
};

}  // namespace qvn::filetext
