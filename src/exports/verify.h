// Checking an export without the server (korvanta-verify).
#pragma once

#include <string>

namespace korvanta::exports {

// The report of a passed check of the manifest at manifest_path and its
// recorded file (file_path, or the manifest's file name beside it),
// optionally against the expected server key; throws the failure.
std::string verifyExport(const std::string& manifest_path, const std::string& file_path,
                         const std::string& key);

}  // namespace korvanta::exports
