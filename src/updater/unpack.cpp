/*
 * Extracts a tar archive by passing entries from a libarchive reader to a libarchive disk writer.
 * The name, link fields and type of an entry are checked before its header is written, so a
 * refused entry leaves nothing of its own. Entries before it stay on disk, and the caller removes
 * the folder on failure.
 */
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "updater/component.h"

namespace pellinor::updater {

namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// An entry name that stays inside the destination: relative, no ".." element.
bool SafeName(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return false;
  // Whole elements are compared: "a/../b" is refused, while "a..b" is an ordinary name.
  for (const std::string& part : Split(name, "/"))
    if (part == "..") return false;
  return true;
}

Error ArchiveError(archive* a, std::string_view step) {
  const char* msg = archive_error_string(a);
  return Error(Format("%s: %s", step, msg ? msg : "unknown error"));
}

}  // namespace

Result<> Unpack(const std::filesystem::path& file, const std::filesystem::path& dest) {
  std::unique_ptr<archive, ReaderDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> out(archive_write_disk_new());
  if (!in || !out) return Fail("unpacking the update: out of memory");
  // Compression is detected from the content, so the file name needs no extension; tar is the one
  // container format registered.
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  // Names are checked below and then placed under dest, which is why the
  // absolute-path refusal is ours; libarchive still refuses ".." and writing
  // through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_filename(in.get(), file.c_str(), 1 << 16) != ARCHIVE_OK)
    return Fail(ArchiveError(in.get(), "unpacking the update"));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Fail(ArchiveError(in.get(), "unpacking the update"));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!SafeName(name))
      return Fail(
          Format("unpacking the update: entry %q would land outside the install folder", name));
    // libarchive has no file type for a hard link, so the type check below could not be relied on
    // to catch one.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr)
      return Fail(Format("unpacking the update: entry %q is a link", name));
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR)
      return Fail(Format("unpacking the update: entry %q is not a file or folder", name));
    archive_entry_set_pathname(entry, (dest / name).c_str());
    // Drops the set-id and sticky bits and write access for group and others: 04777 becomes 0755
    // and 0664 becomes 0644.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return Fail(ArchiveError(out.get(), Format("unpacking %s", name)));
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Blocks carry their offsets, so holes in sparse files keep their place. The loop also ends on
    // an error, hence the test for ARCHIVE_EOF after it.
    while ((r = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
        return Fail(ArchiveError(out.get(), Format("unpacking %s", name)));
    }
    if (r != ARCHIVE_EOF) return Fail(ArchiveError(in.get(), Format("unpacking %s", name)));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return Fail(ArchiveError(out.get(), Format("unpacking %s", name)));
  }
  // Folder permissions and times may be applied only at close, so the extraction is complete once
  // this succeeds.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return Fail(ArchiveError(out.get(), "unpacking the update"));
  return {};
}

}  // namespace pellinor::updater
