/*
 * Finds an embedded page by key, Brotli-decodes it into exactly its announced size, and collects
 * the script hashes that apply to one key.
 */
#include "shell/pages.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace halvoro::shell {

// A linear scan; when keys repeat, the first entry is found.
const EmbeddedPage* EmbeddedPages::find(std::string_view key) const {
  for (const EmbeddedPage& page : entries) {
    if (page.key == key) return &page;
  }
  return nullptr;
}

Result<std::string> EmbeddedPages::read(std::string_view key) const {
  const EmbeddedPage* page = find(key);
  if (page == nullptr) return fail("no embedded page " + std::string(key));
  return brotli_decompress(page->brotli, page->size);
}

std::vector<std::string> EmbeddedPages::hashes_for(std::string_view key) const {
  std::vector<std::string> out = script_hashes;
  // The shared hashes come first; every matching entry appends its own, so repeated keys add up.
  for (const PageHashes& page : page_hashes) {
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t size) {
  // One byte of slack tells a stream longer than announced from an exact fit.
  std::string out(size + 1, '\0');
  std::size_t decoded = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // Fails on a decoder error, on a stream shorter than announced, and on a longer one, which
  // either overflows the buffer or fills the slack byte.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return fail("corrupt embedded page");
  out.resize(size);
  return out;
}

}  // namespace halvoro::shell
