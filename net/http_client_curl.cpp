/*
 * Sends HTTP requests through libcurl, with one easy handle for the length of a call. A request
 * method builds a Transfer on its stack, checks ok(), adds headers and form parts, and ends in
 * Perform, which attaches the list and form and blocks until libcurl is done. The reply body
 * reaches the caller's string through the write callback while Perform runs. The request methods
 * read the client's settings and change none of them, so concurrent calls share no transfer state.
 * A result of 0 speaks of the transfer, not of the HTTP status: a 404 also gives 0, with its body
 * in the response.
 */
#include "net/http_client_curl.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "net/HttpDebugTrace.h"
#include "platform/debug_output.h"

namespace Zephorama::GAMESERVER {

namespace {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeCleanup {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// libcurl may call this several times for one body, so the pieces are appended, behind whatever
// the caller's string already held. A return value other than the number of bytes offered would
// make libcurl abort the transfer with a write error.
std::size_t OnWriteData(char* data, std::size_t size, std::size_t count, void* target) {
  const std::size_t bytes = size * count;
  static_cast<std::string*>(target)->append(data, bytes);
  platform::OutputDebugLine("[http_client_curl::on_write_data]response is:");
  return bytes;
}

HttpTraceKind TraceKind(curl_infotype type) {
  switch (type) {
    case CURLINFO_HEADER_IN:
      return HttpTraceKind::kHeaderIn;
    case CURLINFO_HEADER_OUT:
      return HttpTraceKind::kHeaderOut;
    case CURLINFO_DATA_OUT:
      return HttpTraceKind::kDataOut;
    // Incoming body data, TLS records and libcurl's informational text end up here.
    default:
      return HttpTraceKind::kOther;
  }
}

int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  // The data has no terminating zero, so its length must travel with it. No line back means
  // nothing is printed for this event.
  if (const auto line = HttpDebugTraceLine(TraceKind(type), std::string_view(data, size))) {
    std::fwrite(line->data(), 1, line->size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

// One request: the handle with the settings every request shares, plus the
// header list and form it owns until the transfer has ended. The form and the
// list are declared first so that they outlive the handle that points to them.
class http_client_curl::Transfer {
 public:
  // libcurl copies the URL and CA path but keeps the bare pointer to response, so that string must
  // outlive the transfer. Without a handle the constructor stops early, and callers must check
  // ok() before using the other methods.
  Transfer(const http_client_curl& client, const std::string& url, std::string& response)
      : handle_(curl_easy_init()) {
    if (!handle_) return;
    CURL* h = handle_.get();
    if (client.verbose_) {
      curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWriteData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout_ms_));
    // This limit spans the whole transfer, connecting included: with 3000 and 10000, a connection
    // made after 2900 ms leaves 7100 ms for the rest.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout_ms_));
    // Time-outs must not raise signals in a process with many threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (client.verify_) {
      if (!client.ca_path_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, client.ca_path_.c_str());
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      // The value 2 demands that the certificate names the host in the URL.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
  }

  bool ok() const { return handle_ != nullptr; }
  CURL* handle() const { return handle_.get(); }

  void AddHeader(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
    if (grown == nullptr) return;
    // Appending to a non-empty list returns the same head pointer. Without the release, reset
    // would free the list it is about to keep.
    headers_.release();
    headers_.reset(grown);
  }

  // The form is made on first use, so a request without parts leaves form_ null and Perform does
  // not turn it into a multipart POST.
  curl_mime* Form() {
    if (!form_) form_.reset(curl_mime_init(handle_.get()));
    return form_.get();
  }

  void AddField(const std::string& name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(Form());
    curl_mime_name(part, name.c_str());
    // libcurl copies the bytes by length, so a value may contain zero bytes and need not outlive
    // this call.
    curl_mime_data(part, value.data(), value.size());
  }

  // A null fields pointer counts as no fields, whatever the count says. The closing submit part
  // also ensures that a form exists, so the request goes out as a POST even without fields.
  void AddFieldsAndSubmit(const Field* fields, std::size_t field_count) {
    for (std::size_t i = 0; fields != nullptr && i < field_count; ++i) {
      AddField(fields[i].first, fields[i].second);
    }
    AddField("submit", "Submit");
  }

  std::int32_t Perform() {
    // libcurl stores the list pointer without copying the list, and there is no head to hand over
    // before the first AddHeader, so the list is attached here, once complete.
    if (headers_) curl_easy_setopt(handle_.get(), CURLOPT_HTTPHEADER, headers_.get());
    if (form_) curl_easy_setopt(handle_.get(), CURLOPT_MIMEPOST, form_.get());
    return static_cast<std::int32_t>(curl_easy_perform(handle_.get()));
  }

 private:
  std::unique_ptr<curl_slist, ListCleanup> headers_;
  std::unique_ptr<curl_mime, MimeCleanup> form_;
  std::unique_ptr<CURL, EasyCleanup> handle_;
};

namespace {
constexpr std::int32_t kNoHandle = CURLE_FAILED_INIT;
}

http_client_curl::http_client_curl(std::int32_t connect_timeout_ms, std::int32_t timeout_ms,
                                   Trace trace, PeerCheck peer_check, std::string ca_path)
    : verbose_(trace == Trace::kVerbose),
      connect_timeout_ms_(connect_timeout_ms),
      timeout_ms_(timeout_ms),
      verify_(peer_check == PeerCheck::kVerify),
      ca_path_(std::move(ca_path)) {}

http_client_curl http_client_curl::Verifying(std::int32_t connect_timeout_ms, std::int32_t timeout_ms) {
  return http_client_curl(connect_timeout_ms, timeout_ms, Trace::kQuiet, PeerCheck::kVerify, std::string());
}

std::int32_t http_client_curl::get(const std::string& url, std::string& response) const {
  Transfer transfer(*this, url, response);
  if (!transfer.ok()) return kNoHandle;
  return transfer.Perform();
}

std::int32_t http_client_curl::get_with_headers(const std::string& url,
                                                const std::map<std::string, std::string>& headers,
                                                std::string& response) const {
  Transfer transfer(*this, url, response);
  if (!transfer.ok()) return kNoHandle;
  // Lines follow the map's ascending order of names; an entry X-A with value 1 becomes "X-A:1".
  // For an empty value the line ends at the colon, which libcurl reads as an order to leave out
  // its own header of that name.
  for (const auto& [name, value] : headers) transfer.AddHeader(name + ":" + value);
  return transfer.Perform();
}

std::int32_t http_client_curl::upload_image(const std::string& url, const Field* fields,
                                            std::size_t field_count, const unsigned char* image,
                                            std::size_t image_length,
                                            std::string& response) const {
  Transfer transfer(*this, url, response);
  if (!transfer.ok()) return kNoHandle;
  if (image != nullptr && image_length > 0) {
    curl_mimepart* part = curl_mime_addpart(transfer.Form());
    curl_mime_name(part, "upload");
    curl_mime_filename(part, "upload");
    curl_mime_type(part, "image/jpeg");
    // The image is copied into the part, so the form does not depend on the caller's buffer.
    curl_mime_data(part, reinterpret_cast<const char*>(image), image_length);
  }
  transfer.AddFieldsAndSubmit(fields, field_count);
  // An empty Expect sends the body without waiting for a continue reply.
  transfer.AddHeader("Expect:");
  transfer.AddHeader("Content-Type: multipart/form-data");
  transfer.AddHeader("Accept: image/jpeg, */*;q=0.01");
  return transfer.Perform();
}

std::int32_t http_client_curl::post_file(const std::string& url, const Field* fields,
                                         std::size_t field_count,
                                         const std::optional<std::string>& file_path,
                                         std::string& response,
                                         std::uint32_t send_limit_kib) const {
  Transfer transfer(*this, url, response);
  if (!transfer.ok()) return kNoHandle;
  if (file_path) {
    curl_mimepart* part = curl_mime_addpart(transfer.Form());
    curl_mime_name(part, "upload");
    // The file's content is read during the transfer, not here, so the file must stay in place
    // until Perform returns. A path that cannot be read ends the call before anything is sent.
    const CURLcode read = curl_mime_filedata(part, file_path->c_str());
    if (read != CURLE_OK) return static_cast<std::int32_t>(read);
    // curl_mime_filedata has set the base name as the remote file name; this replaces it with the
    // path as given.
    curl_mime_filename(part, file_path->c_str());
  }
  transfer.AddFieldsAndSubmit(fields, field_count);
  if (file_path) {
    transfer.AddHeader("Expect:");
    transfer.AddHeader("Content-Type: multipart/form-data");
    transfer.AddHeader("Accept: */*;q=0.01");
    if (send_limit_kib != 0) {
      // The cast comes before the multiplication to keep it in 64 bits: 512 gives 524288 bytes per
      // second, while 4194304 times 1024 would wrap to 0 in 32 bits.
      curl_easy_setopt(transfer.handle(), CURLOPT_MAX_SEND_SPEED_LARGE,
                       static_cast<curl_off_t>(send_limit_kib) * 1024);
    }
  }
  return transfer.Perform();
}

std::int32_t http_client_curl::post_json(const std::string& url, const std::string& json,
                                         std::string& response) const {
  Transfer transfer(*this, url, response);
  if (!transfer.ok()) return kNoHandle;
  // libcurl does not copy this body; the caller's string must stay unchanged until Perform
  // returns. The explicit size below lets a body with zero bytes go out whole.
  curl_easy_setopt(transfer.handle(), CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(transfer.handle(), CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(json.size()));
  transfer.AddHeader("Content-Type: application/json");
  transfer.AddHeader("Content-Length: " + std::to_string(json.size()));
  return transfer.Perform();
}

// For example, "a b" becomes "a%20b". The output is replaced, not appended to, and stays as it was
// when encoding fails.
void http_client_curl::escape(const std::string& text, std::string& escaped) const {
  std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
  if (!handle) return;
  char* encoded = curl_easy_escape(handle.get(), text.data(), static_cast<int>(text.size()));
  if (encoded == nullptr) return;
  escaped = encoded;
  curl_free(encoded);
}

}  // namespace Zephorama::GAMESERVER
