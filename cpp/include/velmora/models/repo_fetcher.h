// Fixed values of the downloader that drives the model repository's client.
#pragma once

namespace velmora::models {

// Snapshot files the client never fetches.
inline constexpr const char* kSnapshotIgnorePatterns[] = {"README.md", "configuration.json"};
// Client metadata deleted from a snapshot folder after the download.
inline constexpr const char* kSnapshotMetadataFiles[] = {".msc", ".mv"};
// The "snapshot-identifier" header of single-file downloads.
inline constexpr const char* kFileDownloadIdentifier = "quarlo-whisper-file-download";

}  // namespace velmora::models
