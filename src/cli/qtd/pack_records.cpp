// qtd pack's JSON records: one per input, what became of it.
#include "cli/qtd/pack.h"
#include "cli/qtd/records.h"

namespace {

// What qtd check --against compares a document's text with.
void add_digests(JsonObject* record, const PackJob& job) {
  record->emplace_back("text_sha256", job.text_sha256);
  record->emplace_back("document_sha256", job.document_sha256.empty() ? Json(nullptr) : Json(job.document_sha256));
}

}  // namespace

// The JSON record of one input: what became of it and, once packed, the
// sizes of its document.
Json pack_record(const PackJob& job) {
  JsonObject record = record_start("pack");
  add_name(&record, "input", job.input);
  record.emplace_back("input_size", job.info || job.input_size > 0 ? Json(job.input_size) : Json(nullptr));
  add_name(&record, "output", job.output);
  const bool skipped = job.skipped || !job.left_out.empty();
  record.emplace_back("status", job.info ? "packed" : skipped ? "skipped" : "failed");
  if (!job.left_out.empty()) record.emplace_back("reason", job.left_out);
  if (job.skipped) record.emplace_back("existing", job.existing);
  if (!job.info) {
    // The message less the input's name, which the record holds.
    const std::string name = display(job.input) + ": ";
    const bool named = job.error.rfind(name, 0) == 0;
    if (!skipped) record.emplace_back("error", error_object(named ? job.error.substr(name.size()) : job.error));
    return record;
  }
  const qtd_document_info& info = *job.info;
  record.emplace_back("file_size", job.document_size);
  record.emplace_back("storage", storage_name(&info));
  record.emplace_back("chunk_count", info.chunk_count);
  record.emplace_back("payload_size", info.payload_size);
  record.emplace_back("text_size", info.text_size);
  record.emplace_back("compression_ratio", ratio_value(info.payload_size, info.text_size));
  add_digests(&record, job);
  return record;
}

