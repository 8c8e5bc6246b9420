// Preloaded into the shell by its start test: the array that gtk_icon_theme_get_search_path
// hands out ends right before a page that cannot be read, so a caller that reads past the
// array's terminating null ends the process at once. Under glibc's allocator the word after
// such an array is seldom null, which lets a read past its end go unnoticed.
//
// Each call is noted, with the file of the code that made it, in the file that
// QVN_ICON_PATH_LOG names, so that a test can wait for the tray library's own lookup.
//
// The guarded arrays are given back through g_strfreev, which is replaced here too: it frees
// their strings and unmaps their pages, and passes every other array on to GLib.
#include <dlfcn.h>
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using GetSearchPath = void (*)(void*, gchar***, gint*);
using StrFreev = void (*)(gchar**);

template <typename Fn>
Fn next_definition(const char* name) {
  auto found = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
  if (found == nullptr) g_error("guarded_icon_path: %s is missing", name);
  return found;
}

struct Guarded {
  gchar** array;
  char* pages;
};

std::mutex guarded_mutex;
std::vector<Guarded> guarded;

std::size_t page_size() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A copy of `array` (`count` strings and its null) whose null is the last word of a
// writable page followed by an unreadable one; nullptr when it does not fit in a page.
gchar** guarded_copy(gchar** array, gint count) {
  const std::size_t page = page_size();
  const std::size_t bytes = (static_cast<std::size_t>(count) + 1) * sizeof(gchar*);
  if (bytes > page) return nullptr;
  void* mapped =
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* pages = static_cast<char*>(mapped);
  if (::mprotect(pages + page, page, PROT_NONE) != 0) {
    ::munmap(pages, 2 * page);
    return nullptr;
  }
  auto* copy = reinterpret_cast<gchar**>(pages + page - bytes);
  std::memcpy(copy, array, bytes);
  std::lock_guard lock(guarded_mutex);
  guarded.push_back({copy, pages});
  return copy;
}

void note_caller(const void* address) {
  const char* log = std::getenv("QVN_ICON_PATH_LOG");
  if (log == nullptr) return;
  Dl_info info{};
  const char* caller = ::dladdr(address, &info) != 0 && info.dli_fname ? info.dli_fname : "?";
  if (std::FILE* file = std::fopen(log, "ae")) {
    std::fprintf(file, "%s\n", caller);
    std::fclose(file);
  }
}

}  // namespace

extern "C" void gtk_icon_theme_get_search_path(void* theme, gchar*** path, gint* n_elements) {
  static const auto real = next_definition<GetSearchPath>("gtk_icon_theme_get_search_path");
  gint count = 0;
  real(theme, path, &count);
  if (n_elements != nullptr) *n_elements = count;
  if (path == nullptr || *path == nullptr) return;
  if (gchar** copy = guarded_copy(*path, count)) {
    // The strings now belong to the copy; only the original array goes.
    g_free(*path);
    *path = copy;
  }
  note_caller(__builtin_return_address(0));
}

extern "C" void g_strfreev(gchar** array) {
  static const auto real = next_definition<StrFreev>("g_strfreev");
  char* pages = nullptr;
  {
    std::lock_guard lock(guarded_mutex);
    for (auto it = guarded.begin(); it != guarded.end(); ++it) {
      if (it->array == array) {
        pages = it->pages;
        guarded.erase(it);
        break;
      }
    }
  }
  if (pages == nullptr) {
    real(array);
    return;
  }
  for (gchar** entry = array; *entry != nullptr; ++entry) g_free(*entry);
  ::munmap(pages, 2 * page_size());
}
