// The local authorization list "/Storage/OCPPLocalList" that the station's
// own authorisation consults: one line per idTag, "idTag:expiry:parent:status"
// ended by CR LF, changed and new entries at the end. Its version lives in
// the register map (7301-7304).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "regmap.h"

namespace ocpps {

inline constexpr const char* kLocalListFile = "/Storage/OCPPLocalList";
// The list, with the new line, stays below this size.
inline constexpr std::size_t kLocalListMaxBytes = 5 * 1024 * 1024;

struct ListEntry {
    std::string idTag;
    bool hasInfo = false;  // without idTagInfo the idTag is removed
    std::uint8_t status = 0;
    std::int32_t expiry = 0;  // 0 when none
    std::string parentIdTag;
};

// UpdateStatus codes.
inline constexpr std::uint8_t kUpdateAccepted = 0;
inline constexpr std::uint8_t kUpdateFailed = 1;
inline constexpr std::uint8_t kUpdateVersionMismatch = 4;

// The list as it will stand once the main process has accepted a
// SendLocalList, prepared by the server process beside the list.
inline constexpr const char* kLocalListNext = "/Storage/[OCPP15S]LocalListNext";

// The server's half of a SendLocalList (full: true for Full): the list as it
// would stand after the request, the file read once and every entry applied
// in list order, goes whole to kLocalListNext (synced), its version and type
// to the command area. Nothing of the station changes here. False (nothing
// prepared) when the list would not fit its bound or cannot be written.
bool PrepareLocalList(regmap::RegisterMap map, bool full, std::int32_t listVersion,
                      const std::vector<ListEntry>& entries);
// The main process's half, where the answer is decided: a Differential list
// whose version is not above the stored one is a VersionMismatch; else the
// prepared list replaces the file in one rename (or, empty and Full, the file
// is removed) and its version is stored. Returns the UpdateStatus; on Failed
// or VersionMismatch neither the file nor the version changed. The prepared
// list is gone afterwards in any case.
std::uint8_t CommitLocalList(regmap::RegisterMap map);
// The server's clean-up of a list it prepared for a command withdrawn.
void DiscardLocalList();

// The file's text after applying the entries to `text` (no file access).
std::string EditLocalList(std::string text, const std::vector<ListEntry>& entries);

}  // namespace ocpps
