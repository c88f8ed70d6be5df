// Which file references an update list may hold, by where the list came from.
#pragma once

// True when `entry` (a "file" value, a fragment URL, a "VER" redirect or a
// server entry, as written in the list) may be followed for a list that came
// from `listUrl`. A list fetched over HTTP, HTTPS or FTP may only point at
// http:// or https:// URLs and at names relative to itself; share paths
// ("//server/share", two backslashes), "FILE:" texts, drive paths and other
// schemes would make the updater read local or network files that the
// server chose, so they pass only in a list that itself came from a file path.
bool IsListEntryAllowed(const char* listUrl, const char* entry);

// True when `url` is fetched over the network (http://, https:// or ftp://).
bool IsNetworkUrl(const char* url);
