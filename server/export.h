// `tvx-server export`: every kept result accepted since a time, one
// record per line as JSON or as CSV, with the core's report decoded from
// the kept bytes. It reads the store (a state directory's database or a
// shared database) and writes nothing to it.
#ifndef TVX_SERVER_EXPORT_H
#define TVX_SERVER_EXPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "server/validation.h"

namespace tvxserver {

// Unix seconds, or YYYY-MM-DD[THH:MM:SS] read as UTC; false when the text
// is neither.
bool ParseSince(std::string_view text, int64_t* seconds);

// Text as a JSON string, quotes included. Bytes that are not UTF-8 are
// written as the code points of their byte values (\u00XX).
std::string JsonString(std::string_view bytes);
// A CSV field: quoted, with quotes doubled, when it holds a comma, a quote,
// CR or LF.
std::string CsvField(std::string_view text);

enum class ExportFormat { kJsonLines, kCsv };

// One record (a line, ending in LF for JSON lines and CR LF for CSV).
std::string ExportRecord(const KeptResult& result, const std::string& bytes, ExportFormat format);
// The CSV header line.
std::string CsvHeader();

// The subcommand: argv[0] is "export". Returns the process's exit status.
int RunExport(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace tvxserver

#endif  // TVX_SERVER_EXPORT_H
