#include "upload.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/file.hpp"
#include "s3_client.hpp"
#include "store_layout.hpp"
#include "wrenpatch/http_rules.hpp"

namespace wrenpatch::upload {

namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kShortLived = "public, max-age=60";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kBytes = "application/octet-stream";
constexpr std::string_view kGzip = "gzip";

bool is_hex_name(std::string_view name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.front() != '.';
}

}  // namespace

Result<Target> parse_target(std::string_view url) {
  constexpr std::string_view kScheme = "s3://";
  if (!url.starts_with(kScheme)) return fail("the destination must start with s3://");
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  Target target{std::string(url.substr(0, slash)), ""};
  const std::string& b = target.bucket;
  const bool bucket_ok =
      b.size() >= 3 && b.size() <= 63 &&
      b.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos &&
      b.front() != '.' && b.front() != '-' && b.back() != '.' && b.back() != '-';
  if (!bucket_ok) {
    return fail("the bucket name must be 3 to 63 lowercase letters, digits, dots and dashes, "
                "starting and ending with a letter or a digit");
  }
  if (slash == std::string_view::npos) return target;
  std::string_view prefix = url.substr(slash + 1);
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (prefix.empty()) return target;
  for (auto part : split(prefix)) {
    bool printable = true;
    for (unsigned char c : part) printable = printable && c >= 0x20 && c != 0x7f;
    if (part.empty() || part == "." || part == ".." || !printable) {
      return fail("the prefix must be names separated by single slashes, none of them . or .. "
                  "and without control characters");
    }
  }
  target.prefix = std::string(prefix) + "/";
  return target;
}

std::optional<ObjectClass> classify(std::string_view store_path) {
  const auto parts = split(store_path);
  for (auto part : parts) {
    if (!is_plain_name(part)) return std::nullopt;  // temporary files are hidden ones
  }
  const ObjectClass object{Step::content, kBytes, {}, kImmutable};
  if (parts.size() == 3 &&
      (parts[0] == store_layout::kChunksFolder || parts[0] == store_layout::kPacksFolder)) {
    if (!is_hex_name(parts[2]) || parts[1] != parts[2].substr(0, 2)) return std::nullopt;
    return object;
  }
  if (parts.size() == 3 && parts[1] == store_layout::kReleasesFolder) {
    const std::string_view name = parts[2];
    if (name.size() < 64 || !is_hex_name(name.substr(0, 64))) return std::nullopt;
    const std::string_view suffix = name.substr(64);
    if (suffix == store_layout::kReleaseManifestSuffix) {
      return ObjectClass{Step::content, kJson, kGzip, kImmutable};
    }
    if (suffix == store_layout::kReleaseSignatureSuffix ||
        suffix == store_layout::kReleasePackIndexSuffix) {
      return object;
    }
    return std::nullopt;
  }
  if (parts.size() != 2) return std::nullopt;
  const std::string_view name = parts[1];
  if (name == store_layout::kManifestName) {
    return ObjectClass{Step::manifest, kJson, {}, kShortLived};
  }
  if (name == store_layout::kManifestGzipName) {
    return ObjectClass{Step::manifest_gzip, kJson, kGzip, kShortLived};
  }
  if (name == store_layout::kManifestSignatureName || name == store_layout::kPackIndexName) {
    return ObjectClass{Step::legacy, kBytes, {}, kShortLived};
  }
  return std::nullopt;
}

namespace {

struct Item {
  std::string path;  // in the store
  std::uint64_t size = 0;
  ObjectClass object;
};

// "https://host[:port]" of an endpoint that may be used, or why not.
Result<std::string> endpoint_base(const std::string& endpoint) {
  if (!endpoint.starts_with("https://") && !endpoint.starts_with("HTTPS://") &&
      !http::is_loopback_http(endpoint)) {
    return fail("the endpoint must be an https address (plain http only to this machine: "
                "127.0.0.1, localhost or [::1])");
  }
  CURLU* url = curl_url();
  if (url == nullptr) return fail("out of memory");
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  char* user = nullptr;
  Result<std::string> base = fail("the endpoint is not an address");
  if (curl_url_set(url, CURLUPART_URL, endpoint.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    curl_url_get(url, CURLUPART_PORT, &port, 0);
    curl_url_get(url, CURLUPART_PATH, &path, 0);
    curl_url_get(url, CURLUPART_QUERY, &query, 0);
    curl_url_get(url, CURLUPART_USER, &user, 0);
    if ((path != nullptr && std::string_view(path) != "/") || query != nullptr) {
      base = fail("the endpoint must be the object store's address alone, without a path or a "
                  "query (the bucket goes into --to)");
    } else if (user != nullptr) {
      base = fail("the endpoint must not hold credentials (they come from the environment)");
    } else {
      base = std::string(scheme) + "://" + host + (port != nullptr ? ":" + std::string(port) : "");
    }
  }
  for (char* part : {scheme, host, port, path, query, user}) curl_free(part);
  curl_url_cleanup(url);
  return base;
}

std::string where(const Target& target) { return "s3://" + target.bucket + "/" + target.prefix; }

}  // namespace

Result<UploadSummary> upload(const UploadOptions& options) {
  auto base = endpoint_base(options.endpoint);
  if (!base) return std::unexpected(std::move(base.error()));
  if (options.credentials.access_key.empty() || options.credentials.secret_key.empty()) {
    return fail("no credentials: an access key and a secret key are needed");
  }
  auto proxy = http::ProxyChoice::from_environment();
  if (!proxy.usable()) return fail("invalid proxy url " + proxy.configured);
  http::global_http_init();

  // What the store holds.
  auto listed = platform::list_non_folders(options.store);
  if (!listed) {
    return std::unexpected(std::move(listed.error()).context("reading " + options.store.string()));
  }
  UploadSummary summary;
  std::vector<Item> items;
  for (auto& path : *listed) {
    if (path == store_layout::kStoreLockName) continue;
    auto object = classify(path);
    if (!object) {
      ++summary.left_out;
      continue;
    }
    std::error_code ec;
    const auto size = fs::file_size(options.store / path, ec);
    if (ec) {
      const std::string file = (options.store / path).string();
      return std::unexpected(Error(ec.message()).context("reading " + file));
    }
    items.push_back({std::move(path), size, *object});
  }
  const bool has_manifest = std::ranges::any_of(
      items, [](const Item& item) { return item.object.step == Step::manifest; });
  if (!has_manifest) {
    return fail(options.store.string() + " is not a content store: it has no " +
                std::string(store_layout::kManifestName) + " in a platform's folder");
  }

  std::atomic<std::uint64_t> requests{0};
  std::atomic<bool> stop{false};
  detail::ClientSettings settings{*base,  options.region, options.credentials, options.retry,
                                  proxy, &requests,      &stop};

  // What the bucket holds under the prefix.
  std::unordered_map<std::string, std::uint64_t> present;
  {
    detail::S3Client client(settings);
    std::string token;
    do {
      auto page = client.list(options.target.bucket, options.target.prefix, token);
      if (!page) {
        summary.requests = requests.load();
        return std::unexpected(std::move(page.error()).context(
            "listing " + where(options.target) + " at " + *base));
      }
      for (auto& object : page->objects) present.emplace(std::move(object.key), object.size);
      token = std::move(page->next_token);
    } while (!token.empty());
  }

  // Content-named objects the bucket lacks (or holds with another size); every mutable file.
  std::vector<Item> to_send;
  for (auto& item : items) {
    if (item.object.step == Step::content) {
      auto it = present.find(options.target.prefix + item.path);
      if (it != present.end() && it->second == item.size) {
        ++summary.skipped;
        continue;
      }
    }
    to_send.push_back(std::move(item));
  }
  // In each step the largest first, so the last moments do not wait for one big file.
  std::ranges::sort(to_send, [](const Item& a, const Item& b) {
    if (a.object.step != b.object.step) return a.object.step < b.object.step;
    if (a.size != b.size) return a.size > b.size;
    return a.path < b.path;
  });

  // Legacy files the bucket holds beside a platform's manifest and the store does not.
  std::vector<std::string> stale;
  for (const auto& item : to_send) {
    if (item.object.step != Step::manifest) continue;
    const std::string platform = item.path.substr(0, item.path.find('/'));
    for (const auto& name :
         {store_layout::manifest_signature(platform), store_layout::pack_index(platform)}) {
      const bool in_store = std::ranges::any_of(
          to_send, [&](const Item& other) { return other.path == name; });
      if (!in_store && present.contains(options.target.prefix + name)) {
        stale.push_back(options.target.prefix + name);
      }
    }
  }

  UploadProgress progress;
  progress.objects_total = to_send.size();
  for (const auto& item : to_send) progress.bytes_total += item.size;
  std::mutex progress_mutex;
  if (options.progress) options.progress(progress);

  std::mutex error_mutex;
  std::optional<Error> first_error;
  const unsigned jobs = std::max(1u, options.jobs);
  std::size_t begin = 0;
  bool stale_removed = false;
  while (begin < to_send.size() && !first_error) {
    if (!stale_removed && to_send[begin].object.step > Step::legacy) {
      stale_removed = true;
      detail::S3Client client(settings);
      for (const auto& key : stale) {
        if (auto removed = client.remove(options.target.bucket, key); !removed) {
          first_error = std::move(removed.error()).context("removing " + key);
          break;
        }
        ++summary.removed;
      }
      if (first_error) break;
    }
    // One step: every request of it has succeeded before the next step starts.
    std::size_t end = begin;
    while (end < to_send.size() && to_send[end].object.step == to_send[begin].object.step) ++end;
    std::atomic<std::size_t> next{begin};
    auto work = [&] {
      detail::S3Client client(settings);
      for (;;) {
        if (stop.load()) return;
        const std::size_t index = next.fetch_add(1);
        if (index >= end) return;
        const Item& item = to_send[index];
        auto sent = client.put(options.target.bucket, options.target.prefix + item.path,
                               options.store / item.path, item.size, item.object);
        if (!sent) {
          std::lock_guard lock(error_mutex);
          if (!first_error) {
            first_error = std::move(sent.error()).context("uploading " + options.target.prefix +
                                                          item.path);
          }
          stop.store(true);
          return;
        }
        std::lock_guard lock(progress_mutex);
        ++progress.objects_done;
        progress.bytes_done += item.size;
        summary.uploaded = progress.objects_done;
        summary.uploaded_bytes = progress.bytes_done;
        if (options.progress) options.progress(progress);
      }
    };
    {
      std::vector<std::jthread> workers;
      const std::size_t count = std::min<std::size_t>(jobs, end - begin);
      for (std::size_t i = 1; i < count; ++i) workers.emplace_back(work);
      work();
    }
    begin = end;
  }
  summary.requests = requests.load();
  if (first_error) return std::unexpected(std::move(*first_error));
  return summary;
}

}  // namespace wrenpatch::upload
