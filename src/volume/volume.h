// Storage volume identity: a random UUID written once into a marker file at
// a pool's root, so that an empty mount point or a swapped disk is never
// taken for the archive.
//
// Every access to the files of a bound pool goes through Open, which hands
// out a root confined to the pool's tree only when the marker there holds
// the recorded identity. Only BindAt (and Bind) ever create a marker; an
// existing one is never replaced.
#pragma once

#include <string>
#include <string_view>

#include "base/files.h"

namespace korvanta::volume {

// Name of the marker, directly in the pool root.
inline constexpr std::string_view kMarkerName = ".korvanta-volume";

// The identity in the marker of root, in canonical lower-case form. A
// missing marker throws the system's "does not exist" error
// (base::is(e, base::ErrNotExist)); a symbolic link under the name fails
// its open; anything but a regular file gives "неверный файл идентичности
// хранилища", content that is no UUID "повреждена идентичность хранилища".
std::string Read(const base::Root& root);

// The identity of the volume under root: an existing valid marker is
// adopted; only a missing one is created (exclusively, 0644, flushed
// together with the directory). Racing binders return the same identity.
// Any other failure of Read comes back unchanged.
std::string BindAt(const base::Root& root);

// BindAt on a root opened on dir.
std::string Bind(const std::string& dir);

// A confined root of dir, owned by the caller, when its marker holds
// exactly expected. Failures: "хранилище ещё не привязано к каталогу" for
// an empty expected identity (the disk is not touched), the open error of
// a missing or unreadable dir, and "диск хранилища отсутствует или
// заменён" for a missing, damaged or foreign marker. Never creates a file.
base::Root Open(const std::string& dir, std::string_view expected);

// Open, then closes the root at once: only the error.
void Check(const std::string& dir, std::string_view expected);

}  // namespace korvanta::volume
