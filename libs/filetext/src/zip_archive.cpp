#include "zip_archive.hpp"

#include <zip.h>

#include <algorithm>

namespace qvn::filetext {

std::unique_ptr<ZipArchive> ZipArchive::open(std::string_view bytes, std::uint64_t entry_cap,
                                             std::uint64_t total_cap) {
  if (bytes.empty()) return nullptr;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return nullptr;
  }
  // The consistency checks refuse, among other things, an archive that holds one name
  // twice: readers differ on which of the two entries counts, so text could pass
  // uninspected in the one this reader would not read.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return nullptr;
  }
  return std::unique_ptr<ZipArchive>(new ZipArchive(archive, entry_cap, total_cap));
}

ZipArchive::ZipArchive(zip_t* archive, std::uint64_t entry_cap, std::uint64_t total_cap)
    : archive_(archive), entry_cap_(entry_cap), budget_left_(total_cap) {}

ZipArchive::~ZipArchive() {
  zip_discard(archive_);
}

bool ZipArchive::has_entry(const std::string& name) const {
  return zip_name_locate(archive_, name.c_str(), 0) >= 0;
}

namespace {

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

EntryRead ZipArchive::read(const std::string& name, std::uint64_t part_cap) {
  EntryRead result;
  const zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
  if (index < 0) {
    result.status = EntryStatus::missing;
    return result;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return result;
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
    return result;
  }
  const std::uint64_t cap = std::min({entry_cap_, part_cap, budget_left_});
  // The declared size is a hint only (it can lie); the running count below is the bound.
  std::uint64_t declared = 0;
  if (stat.valid & ZIP_STAT_SIZE) {
    declared = stat.size;
    if (declared > cap) {
      result.status = EntryStatus::over_cap;
      return result;
    }
  }
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0));
  if (!file) return result;

  // Reads into one buffer sized from the declared size (plus one byte, so that an entry
  // longer than declared is noticed), doubling it when the entry turns out longer.
  // Asking for at most cap + 1 bytes in all notices an entry longer than the cap.
  std::string data;
  // The declared size is trusted for the first block only up to a few MiB, so that entries
  // that claim to be huge cost nothing before they prove it.
  constexpr std::uint64_t kMinBlock = 4096;
  constexpr std::uint64_t kMaxFirstBlock = 8 << 20;
  data.resize(
      static_cast<std::size_t>(std::min({std::max(declared, kMinBlock), kMaxFirstBlock, cap}) + 1));
  std::uint64_t total = 0;
  for (;;) {
    if (total == data.size()) {
      data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(data.size() * 2, cap + 1)));
    }
    const zip_int64_t got = zip_fread(file.get(), data.data() + total, data.size() - total);
    if (got < 0) {
      budget_left_ -= std::min(budget_left_, total);
      return result;
    }
    total += static_cast<std::uint64_t>(got);
    if (total > cap) {
      budget_left_ -= std::min(budget_left_, total);
      result.status = EntryStatus::over_cap;
      return result;
    }
    if (got == 0) break;
  }
  data.resize(static_cast<std::size_t>(total));
  budget_left_ -= total;
  result.status = EntryStatus::ok;
  result.data = std::move(data);
  return result;
}

}  // namespace qvn::filetext
