#pragma once

// What the program creates for the user is the user's alone: a process-wide file mode mask
// that gives no group or other bits to any file or folder made afterwards (by every thread,
// the web view's processes and the dashboard child included, which inherit it), and the
// tightening of a folder of the program's own that an earlier version left open.
//
//   restringir_mascara();                 // first thing in main, before any thread starts
//   (void)tornar_privada(pasta_dados);    // at each start, for each folder of its own

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

namespace pratovia::plataforma {

// umask(077): new files 0600, new folders 0700.
void restringir_mascara();

// Takes the group and other bits off the folder `pasta` (0700 for an ordinary one). Nothing
// is done to a path that does not exist, is not a folder, is a symbolic link, or belongs to
// another account; the error of an existing folder that could not be changed.
std::expected<void, std::error_code> tornar_privada(const std::filesystem::path& pasta);

// The same for `pasta` and every folder below it (symbolic links are not followed).
std::expected<void, std::error_code> tornar_privada_com_subpastas(
    const std::filesystem::path& pasta);

// Gives the file `ficheiro` the mode 0600 (it is not followed when it is a symbolic link).
std::expected<void, std::error_code> tornar_ficheiro_privado(const std::filesystem::path& ficheiro);

}  // namespace pratovia::plataforma
