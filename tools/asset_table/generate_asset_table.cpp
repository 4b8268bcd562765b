// Turns the window's build output into C++ source: every file Brotli-compressed in a table placed
// by a perfect hash, the "'sha256-…'" source of every script file and of each page's inline
// scripts. Run by the build; the output depends only on the folder's contents.
//
//   generate_asset_table --input DIR --output FILE.cpp --symbol NAME [--context]
//
// --context also defines framework::generated_context() around the table.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/asset_hash.h"
#include "framework/content_type.h"

namespace fs = std::filesystem;
namespace ah = storloom::framework::asset_hash;

namespace {

struct File {
  std::string key;
  std::string bytes;
  std::string compressed;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string brotli(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The bodies of a page's inline <script> elements (those without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = folded.substr(at, tag_end - at);
    std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos ||
                   tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return out;
}

struct Placement {
  std::uint64_t key;
  std::vector<std::uint32_t> displacements;
  std::vector<std::size_t> slot_of;  // file index -> slot
};

std::optional<Placement> place(const std::vector<File>& files, std::uint64_t key) {
  const std::size_t n = files.size();
  const std::size_t buckets = std::max<std::size_t>(1, (n + 3) / 4);
  std::vector<std::vector<std::size_t>> members(buckets);
  std::vector<ah::Hashes> hashes;
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(ah::hash(files[i].key, key));
    members[hashes.back().bucket % buckets].push_back(i);
  }
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return members[a].size() > members[b].size();
  });
  Placement placement{key, std::vector<std::uint32_t>(2 * buckets, 0), std::vector<std::size_t>(n)};
  std::vector<bool> taken(n, false);
  for (std::size_t bucket : order) {
    if (members[bucket].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::size_t> slots;
        bool clash = false;
        for (std::size_t i : members[bucket]) {
          std::size_t s = ah::slot(hashes[i], d1, d2, n);
          if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            clash = true;
            break;
          }
          slots.push_back(s);
        }
        if (clash) continue;
        for (std::size_t k = 0; k < slots.size(); ++k) {
          taken[slots[k]] = true;
          placement.slot_of[members[bucket][k]] = slots[k];
        }
        placement.displacements[2 * bucket] = d1;
        placement.displacements[2 * bucket + 1] = d2;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return placement;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(8) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << " 0";
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path input, output;
  std::string symbol = "embedded_front_end";
  bool with_context = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--input" && i + 1 < argc)
      input = argv[++i];
    else if (arg == "--output" && i + 1 < argc)
      output = argv[++i];
    else if (arg == "--symbol" && i + 1 < argc)
      symbol = argv[++i];
    else if (arg == "--context")
      with_context = true;
    else {
      std::cerr << "generate_asset_table: unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (input.empty() || output.empty() || !fs::is_directory(input)) {
    std::cerr
        << "generate_asset_table: --input must name the build output folder and --output a file\n";
    return 2;
  }
  try {
    std::vector<File> files;
    for (const auto& entry : fs::recursive_directory_iterator(input)) {
      if (!entry.is_regular_file()) continue;
      std::string key = "/" + fs::relative(entry.path(), input).generic_string();
      std::string bytes = read_file(entry.path());
      files.push_back({key, bytes, brotli(bytes)});
    }
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.key < b.key; });

    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    for (const File& file : files) {
      std::string_view type = storloom::framework::content_type_for(file.key);
      if (type == "text/javascript") global_hashes.push_back(script_source(file.bytes));
      if (type == "text/html") {
        auto& hashes = page_hashes[file.key];
        for (const std::string& script : inline_scripts(file.bytes))
          hashes.push_back(script_source(script));
      }
    }

    std::optional<Placement> placement;
    for (std::uint64_t attempt = 0; !placement && attempt < 64; ++attempt) {
      placement = place(files, ah::mix(0x53746f724c6f6f6dull + attempt));
    }
    if (!placement) throw std::runtime_error("no perfect hash found");

    std::ostringstream out;
    out << "// Generated from the window's build output by generate_asset_table. Do not edit.\n"
        << "#include <cstdint>\n#include <string_view>\n\n#include \"framework/assets.h\"\n";
    if (with_context) out << "#include \"framework/context.h\"\n";
    out << "\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      write_bytes(out, "kData" + std::to_string(i), files[i].compressed);

    std::vector<std::size_t> by_slot(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) by_slot[placement->slot_of[i]] = i;
    out << "\nconst storloom::framework::AssetEntry kSlots[] = {\n";
    for (std::size_t i : by_slot) {
      out << "    {" << quoted(files[i].key) << ", "
          << quoted(storloom::framework::content_type_for(files[i].key)) << ", kData" << i << ", "
          << files[i].compressed.size() << "},\n";
    }
    if (files.empty()) out << "    {\"\", \"\", nullptr, 0},\n";
    out << "};\n\nconst std::uint32_t kDisplacements[] = {";
    for (std::uint32_t d : placement->displacements) out << d << ", ";
    out << "};\n\nconst std::string_view kGlobalHashes[] = {\n";
    for (const std::string& h : global_hashes) out << "    " << quoted(h) << ",\n";
    if (global_hashes.empty()) out << "    \"\",\n";
    out << "};\n\n";
    std::size_t page_index = 0;
    for (const auto& [page, hashes] : page_hashes) {
      out << "const std::string_view kPage" << page_index++ << "[] = {";
      for (const std::string& h : hashes) out << quoted(h) << ", ";
      if (hashes.empty()) out << "\"\"";
      out << "};\n";
    }
    out << "\nconst storloom::framework::PageScriptHashes kPages[] = {\n";
    page_index = 0;
    for (const auto& [page, hashes] : page_hashes) {
      out << "    {" << quoted(page) << ", {kPage" << page_index++ << ", " << hashes.size()
          << "}},\n";
    }
    if (page_hashes.empty()) out << "    {\"\", {}},\n";
    out << "};\n\n}  // namespace\n\nnamespace storloom::framework {\n\n"
        << "const AssetTable& " << symbol << "() {\n"
        << "  static const AssetTable table{" << placement->key << "ull, {kSlots, " << files.size()
        << "}, {kDisplacements, " << placement->displacements.size() << "}, {kGlobalHashes, "
        << global_hashes.size() << "}, {kPages, " << page_hashes.size()
        << "}};\n  return table;\n}\n";
    if (with_context) {
      out << "\nstd::expected<Context, std::string> generated_context() { return make_context("
          << symbol << "()); }\n";
    }
    out << "\n}  // namespace storloom::framework\n";

    // Rewrite only on change, so that an unchanged front end does not rebuild the executable.
    std::string text = out.str();
    if (fs::exists(output) && read_file(output) == text) return 0;
    fs::create_directories(output.parent_path());
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("could not write " + output.string());
  } catch (const std::exception& e) {
    std::cerr << "generate_asset_table: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
