// A stand-in that keeps libarchive's table of every archive format out of
// the self-contained build.
//
// The tar writer (pax and ustar) reports a file type it cannot store through
// one helper that lives in the same object as libarchive's table of all
// writers (7-Zip, ISO 9660, XAR, ZIP, ...). Linking that object would pull
// in every writer and with them liblzma, libbz2, libxml2, nettle, zstd and
// lz4, none of which a plain uncompressed tar needs, and some of which
// Debian ships no static archive of. This file defines the helper instead,
// and the link names it as undefined from the start so that this definition
// is the one taken.
//
// The tool never asks the writer to store a type it cannot: a socket cannot
// be opened and fails before its header is written. The helper still does
// the real work: it sets the writer's error text.
//
// Only the self-contained build (VORNADM_STATIC) compiles this file.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

extern "C" void __archive_write_entry_filetype_unsupported(
    struct archive* a, struct archive_entry* entry, const char* format) {
  const char* name = archive_entry_pathname(entry);
  // libarchive's own code for a file it cannot store.
  archive_set_error(a, EILSEQ, "%s: %s format cannot archive this type of file",
                    name != nullptr ? name : "", format);
}
