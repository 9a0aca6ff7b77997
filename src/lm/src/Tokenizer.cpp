/*
 * Loads a model folder into an immutable tokenizer and then turns text into token ids and back.
 * Loading fixes as much as possible in advance: it runs the per-token decoder steps once over the
 * vocabulary and stores the resulting bytes by id, so decoding mostly appends ready pieces.
 * Encoding splits text at raw added tokens, normalizes what lies between, splits again at
 * normalized added tokens and hands the remaining words to the BPE model. The settings in
 * tokenizer_config.json are read last, because they may replace the special ids taken from
 * tokenizer.json and they refer to tokens that must already be known.
 */
#include "lm/Tokenizer.h"

#include <algorithm>

#include "TokenizerFile.h"
#include "TokenizerImpl.h"
#include "Utf8.h"
#include "base/Files.h"

namespace lm {
namespace {

// A token field of tokenizer_config.json: "text", {"content": "text", ...} or null.
std::optional<std::string> configToken(const nlohmann::json& config, const std::string& key,
                                       const JsonPlace& place) {
  auto it = config.find(key);
  // A missing key and an explicit null mean the same here, while an empty string still counts as a
  // token that was given.
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) return requireString(*it, "content", place.child(key));
  place.child(key).fail("expected a string or an object with \"content\"");
}

// One step of the decoder that works on a single token's text.
struct TokenTransform {
  // The other fields depend on the kind: replace uses from and to, strip uses from as the text to
  // remove with start and stop as the largest number of copies taken from each end, and the two
  // byte kinds use none of them.
  enum Kind { byteLevel, replace, byteFallback, strip } kind;
  std::string from, to;
  int start = 0, stop = 0;

  static TokenTransform make(Kind kind, std::string from = {}, std::string to = {}) {
    TokenTransform t;
    t.kind = kind;
    t.from = std::move(from);
    t.to = std::move(to);
    return t;
  }

  void apply(std::string& token) const {
    switch (kind) {
      case byteLevel: {
        std::string bytes;
        // A token that byteLevelBytes does not accept keeps its text unchanged.
        if (byteLevelBytes(token, bytes)) token = std::move(bytes);
        break;
      }
      case replace:
        if (!from.empty()) token = utf8::replaceAll(token, from, to);
        break;
      case byteFallback:
        // The result is a single byte that may be just part of a UTF-8 character. It becomes
        // readable when decode() joins it with its neighbours.
        if (auto b = byteFallbackValue(token)) token = std::string(1, static_cast<char>(*b));
        break;
      case strip: {
        // Removes at most start copies and stops at the first mismatch: with from " " and start 1,
        // a token of two spaces and "a" keeps one space.
        for (int i = 0; i < start && token.rfind(from, 0) == 0 && !from.empty(); ++i) token.erase(0, from.size());
        // The size test has to come before compare, since the unsigned subtraction would wrap for
        // a token shorter than from.
        for (int i = 0; i < stop && !from.empty() && token.size() >= from.size() &&
                        token.compare(token.size() - from.size(), from.size(), from) == 0;
             ++i) {
          token.erase(token.size() - from.size());
        }
        break;
      }
    }
  }
};

// Sorts the decoder steps into two groups. Steps that depend on one token alone are collected in
// transforms, in file order, and fromFolder applies them to each vocabulary token. Steps that
// depend on a token's position in the output are written to rules and carried out by
// DecodeRules::append.
struct DecoderBuilder {
  std::vector<TokenTransform> transforms;
  // Set once a Fuse step has been read. A Strip after it refers to the joined text, a Strip before
  // it to each token.
  bool fused = false;
  DecodeRules& rules;

  void add(const nlohmann::json& spec, const JsonPlace& place) {
    std::string type = requireString(spec, "type", place);
    if (type == "Sequence") {
      const auto& list = requireField(spec, "decoders", place);
      if (!list.is_array()) place.child("decoders").fail("expected a list");
      // Nested sequences share this builder, so a Fuse inside one also affects the steps that
      // follow it outside.
      for (size_t i = 0; i < list.size(); ++i) add(list[i], place.child("decoders").index(i));
    } else if (type == "ByteLevel") {
      transforms.push_back(TokenTransform::make(TokenTransform::byteLevel));
    } else if (type == "ByteFallback") {
      transforms.push_back(TokenTransform::make(TokenTransform::byteFallback));
    } else if (type == "Fuse") {
      fused = true;
    } else if (type == "Replace") {
      JsonPattern pattern = requirePattern(spec, place);
      if (pattern.isRegex) place.child("pattern").fail("a regular expression in a Replace decoder is not supported");
      transforms.push_back(TokenTransform::make(TokenTransform::replace, pattern.text, requireString(spec, "content", place)));
    } else if (type == "Strip") {
      std::string content = requireString(spec, "content", place);
      int start = static_cast<int>(requireInteger(spec, "start", place));
      int stop = static_cast<int>(requireInteger(spec, "stop", place));
      if (fused) {
        // Tokens are appended one at a time without knowing which is last, so just the start of
        // the joined text can be stripped.
        if (stop != 0) place.child("stop").fail("stripping the end of the decoded text is not supported");
        rules.stripCount = start;
        rules.stripContent = content;
      } else {
        TokenTransform t = TokenTransform::make(TokenTransform::strip, content);
        t.start = start;
        t.stop = stop;
        transforms.push_back(t);
      }
    } else if (type == "Metaspace") {
      std::string replacement = optionalString(spec, "replacement", place, "\xE2\x96\x81");
      transforms.push_back(TokenTransform::make(TokenTransform::replace, replacement, " "));
      // An explicit prepend_scheme wins. Without it add_prefix_space decides, and with neither
      // present the scheme is "always", so the space put before the text on encoding is dropped
      // again on decoding.
      std::string scheme = optionalString(spec, "prepend_scheme", place,
                                          optionalBool(spec, "add_prefix_space", place, true) ? "always" : "never");
      rules.stripFirstToken = scheme != "never";
    } else {
      place.child("type").fail("unsupported decoder \"" + type + "\"");
    }
  }
};

// Collects the ids to put before and after a single text. It appends to both lists and leaves what
// is there, so the processors of a Sequence add up in order. Ids are range-checked later by
// fromFolder, once the token table has its size.
void readPostProcessor(const nlohmann::json& spec, const JsonPlace& place, std::vector<int32_t>& prefix,
                       std::vector<int32_t>& suffix) {
  if (spec.is_null()) return;
  std::string type = requireString(spec, "type", place);
  if (type == "Sequence") {
    const auto& list = requireField(spec, "processors", place);
    if (!list.is_array()) place.child("processors").fail("expected a list");
    for (size_t i = 0; i < list.size(); ++i) readPostProcessor(list[i], place.child("processors").index(i), prefix, suffix);
  } else if (type == "ByteLevel") {
    // Adjusts offsets only.
  } else if (type == "TemplateProcessing") {
    const auto& single = requireField(spec, "single", place);
    JsonPlace singlePlace = place.child("single");
    if (!single.is_array()) singlePlace.fail("expected a list");
    const auto& specials = requireField(spec, "special_tokens", place);
    // The place of the text in the template decides the list: for special A, Sequence, special B,
    // the ids of A go to prefix and those of B to suffix.
    bool afterText = false;
    for (size_t i = 0; i < single.size(); ++i) {
      JsonPlace item = singlePlace.index(i);
      if (single[i].contains("Sequence")) {
        afterText = true;
      } else if (single[i].contains("SpecialToken")) {
        std::string name = requireString(single[i]["SpecialToken"], "id", item.child("SpecialToken"));
        auto it = specials.find(name);
        if (it == specials.end()) place.child("special_tokens").fail("\"" + name + "\" is used but not defined");
        const auto& ids = requireField(*it, "ids", place.child("special_tokens").child(name));
        // One special token of the template may stand for several ids, and they are added in their
        // listed order.
        for (const auto& id : ids) {
          if (!id.is_number_integer()) place.child("special_tokens").child(name).child("ids").fail("expected integers");
          (afterText ? suffix : prefix).push_back(id.get<int32_t>());
        }
      } else {
        item.fail("expected {\"SpecialToken\": ...} or {\"Sequence\": ...}");
      }
    }
  } else if (type == "RobertaProcessing" || type == "BertProcessing") {
    // Both forms give a [token, id] pair for each key. The id of cls goes in front of the text and
    // the id of sep behind it; the token text in the pair is not used.
    for (const char* key : {"cls", "sep"}) {
      const auto& pair = requireField(spec, key, place);
      if (!pair.is_array() || pair.size() != 2 || !pair[1].is_number_integer())
        place.child(key).fail("expected [token, id]");
      (std::string(key) == "cls" ? prefix : suffix).push_back(pair[1].get<int32_t>());
    }
  } else {
    place.child("type").fail("unsupported post-processor \"" + type + "\"");
  }
}

}  // namespace

// Adds one token to raw and returns whether the id took part. The caller keeps firstToken and
// stripLeft between calls, starting with true and a negative number, so a text can be decoded
// piece by piece with the same result as in one go. A true return does not promise new bytes,
// since stripping may empty the piece.
bool DecodeRules::append(int32_t id, bool skipSpecial, std::string& raw, bool& firstToken, int& stripLeft) const {
  // The kinds are set in fromFolder: 0 for an id without a token, 1 for a vocabulary token, 2 for
  // an added token and 3 for a special one. The range test must come first because it guards the
  // index.
  if (id < 0 || static_cast<size_t>(id) >= pieces.size() || kind[id] == 0) return false;
  // Returning before firstToken changes matters: after a skipped opening special token, the next
  // token still counts as the first and loses its leading space.
  if (skipSpecial && kind[id] == 3) return false;
  std::string_view piece = pieces[id];
  if (joinWithSpace && !firstToken) raw.push_back(' ');
  if (stripFirstToken && firstToken && !piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
  // A negative value means that stripping has not begun, so the count is loaded at the first token
  // that is really appended.
  if (stripLeft < 0) stripLeft = stripCount;
  // The count carries over from token to token. With stripCount 2 and content " ", the pieces " "
  // and " a" give up one space each and leave "a".
  while (stripLeft > 0 && !piece.empty()) {
    if (!stripContent.empty() && piece.substr(0, stripContent.size()) == stripContent) {
      piece.remove_prefix(stripContent.size());
      --stripLeft;
    } else {
      // The first text that does not match ends stripping for the rest of the output, so later
      // spaces survive.
      stripLeft = 0;
    }
  }
  raw.append(piece);
  firstToken = false;
  return true;
}

// Removes the spaces that joining tokens leaves around punctuation and English contractions, for
// example "it 's ok ?" becomes "it's ok?".
std::string cleanUpTokenizationSpaces(std::string text) {
  static const std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  // The order matters, as one rule can create the match of a later one: " n ' t" first becomes "
  // n't" through the " ' " rule and then "n't".
  for (auto [from, to] : kRules) {
    if (text.find(from) != std::string::npos) text = utf8::replaceAll(text, from, to);
  }
  return text;
}

// Returns the largest cut it can show to be unaffected by clean-up across it, between from and
// limit. The caller must pass a limit no greater than raw.size() and a from no greater than limit.
// In "Hello ." with from 0 and limit 7 the space at 5 is risky, so the cut is 5 and " ." is held
// back.
size_t cleanUpBoundary(std::string_view raw, size_t from, size_t limit) {
  // Every clean-up pattern starts with a space followed by one of ". ? ! , ' n"
  // and spans at most six characters (" n ' t" becomes " n't" in two steps,
  // which is also how a space followed by a space can start one). A cut is
  // safe where no such space lies in the five characters before it; walk back
  // from the first one that a later token could still complete.
  constexpr size_t kReach = 5;
  auto risky = [&](size_t i) {
    if (raw[i] != ' ') return false;
    // A space at the very end of raw has no successor yet, so it has to count as the possible
    // start of a pattern.
    if (i + 1 >= raw.size()) return true;
    char next = raw[i + 1];
    return next == '.' || next == '?' || next == '!' || next == ',' || next == '\'' || next == 'n' || next == ' ';
  };
  auto firstRisky = [&](size_t begin, size_t end) -> size_t {
    for (size_t i = begin; i < end; ++i) {
      if (risky(i)) return i;
    }
    return end;
  };
  size_t windowStart = limit > kReach ? limit - kReach : 0;
  size_t cut = firstRisky(std::max(windowStart, from), limit);
  // Moving the cut back can bring another risky space into reach. In "abc n ' t" with limit 9 the
  // first cut is 5, then the space at 3 is found and the cut becomes 3. Each pass lowers the cut
  // or ends the loop, so it terminates at from at the latest.
  while (cut > from) {
    size_t begin = cut > kReach ? cut - kReach : 0;
    size_t space = firstRisky(std::max(begin, from), cut);
    if (space == cut) break;
    cut = space;
  }
  return cut;
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined in this file because destroying an Impl needs its full definition from TokenizerImpl.h.
Tokenizer::~Tokenizer() = default;

// Builds everything in dependency order: normalizer and pre-tokenizer, model, added tokens, tables
// by id, decoder, post-processor, and finally the configuration. Problems are reported as
// exceptions, so a caller gets either a complete tokenizer or none.
std::shared_ptr<Tokenizer> Tokenizer::fromFolder(const std::filesystem::path& folder) {
  auto impl = std::make_unique<Impl>();
  impl->folder = folder;
  std::filesystem::path jsonPath = folder / "tokenizer.json";
  std::filesystem::path configPath = folder / "tokenizer_config.json";
  impl->jsonFile = jsonPath.string();
  impl->configFile = configPath.string();
  std::error_code ec;
  // Anything but a missing file (a folder, a FIFO, a file that cannot be
  // opened) is said by the reading itself.
  if (!std::filesystem::exists(std::filesystem::symlink_status(jsonPath, ec)))
    throw TokenizerError(impl->jsonFile + ": there is no such file; a model folder needs its tokenizer.json");

  TokenizerFile file = readTokenizerFile(jsonPath);
  const nlohmann::json& j = file.json;
  JsonPlace root{impl->jsonFile, ""};
  if (!j.is_object()) root.fail("expected a JSON object");
  // Gives an absent key the same treatment as a null value. The static null keeps the returned
  // reference valid after the lambda ends.
  auto field = [&](const char* key) -> const nlohmann::json& {
    static const nlohmann::json null;
    auto it = j.find(key);
    return it == j.end() ? null : *it;
  };

  impl->normalizer = Normalizer::fromJson(field("normalizer"), root.child("normalizer"));
  impl->preTokenizer = PreTokenizer::fromJson(field("pre_tokenizer"), root.child("pre_tokenizer"));
  // Byte-level handling may be declared in either stage, and the model needs to know it at
  // construction, so both are read first.
  bool byteLevel = impl->preTokenizer.byteLevel() || impl->normalizer.byteLevel();
  const auto& addedList = field("added_tokens");
  JsonPlace addedPlace = root.child("added_tokens");
  if (!addedList.is_null() && !addedList.is_array()) addedPlace.fail("expected a list");
  const size_t addedCount = addedList.is_array() ? addedList.size() : 0;
  // Moves just the tables out of file; j still refers to file.json, which is read further below.
  impl->model = std::make_unique<BpeModel>(requireField(j, "model", root), std::move(file.tables), root.child("model"),
                                           byteLevel, addedCount);

  // Added tokens.
  const int64_t idCount = impl->model->idCount();
  int32_t maxId = impl->model->maxId();
  for (size_t i = 0; i < addedCount; ++i) {
    const auto& a = addedList[i];
    JsonPlace at = addedPlace.index(i);
    AddedToken token;
    long long id = requireInteger(a, "id", at);
    // The range is checked on the wide integer, before the cast to int32_t could change the value.
    if (id < 0 || id > INT32_MAX) at.child("id").fail("expected a non-negative id");
    token.content = requireString(a, "content", at);
    // The tables below get maxId + 1 entries, so this limit also bounds how much memory one stray
    // id can claim.
    if (id >= idCount) at.child("id").fail(tokenIdOutside(token.content, id, idCount));
    token.id = static_cast<int32_t>(id);
    token.special = optionalBool(a, "special", at, false);
    token.singleWord = optionalBool(a, "single_word", at, false);
    token.lstrip = optionalBool(a, "lstrip", at, false);
    token.rstrip = optionalBool(a, "rstrip", at, false);
    // Unless the file says otherwise, special tokens are matched in the raw text and other added
    // tokens in the normalized text.
    token.normalized = optionalBool(a, "normalized", at, !token.special);
    maxId = std::max(maxId, token.id);
    impl->added.push_back(std::move(token));
  }
  std::vector<const AddedToken*> raw, normalized;
  std::vector<AddedToken>& normalizedCopies = impl->normalizedAddedTokens;
  normalizedCopies.reserve(impl->added.size());
  for (const auto& token : impl->added) {
    impl->addedByContent.emplace(token.content, token.id);
    if (!token.normalized) {
      raw.push_back(&token);
    } else {
      // Tokens matched after normalization must be normalized as well, or they would not equal the
      // text they are looked up in. The entry in added keeps the original content, which decoding
      // writes out.
      AddedToken copy = token;
      copy.content = impl->normalizer.normalize(token.content);
      normalizedCopies.push_back(std::move(copy));
    }
  }
  // Pointers are taken after the copying has finished, when the vector no longer grows and its
  // elements stay in place.
  for (const auto& copy : normalizedCopies) normalized.push_back(&copy);
  impl->rawAdded.build(raw);
  impl->normalizedAdded.build(normalized);

  // Tokens by id and the bytes each decodes to.
  impl->tokens.assign(static_cast<size_t>(maxId) + 1, std::string());
  DecodeRules& rules = impl->decode;
  rules.pieces.assign(impl->tokens.size(), std::string());
  rules.kind.assign(impl->tokens.size(), 0);
  for (const auto& [token, id] : impl->model->vocab()) {
    impl->tokens[id] = token;
    rules.kind[id] = 1;
  }
  DecoderBuilder decoder{{}, false, rules};
  if (field("decoder").is_null()) {
    // Without a decoder the tokens are taken as whole words and joined with single spaces.
    rules.joinWithSpace = true;
  } else {
    decoder.add(field("decoder"), root.child("decoder"));
  }
  for (size_t id = 0; id < impl->tokens.size(); ++id) {
    if (rules.kind[id] != 1) continue;
    std::string piece = impl->tokens[id];
    // Runs the steps in file order, each on the output of the one before, so a replacement can
    // prepare the text for a later strip.
    for (const auto& t : decoder.transforms) t.apply(piece);
    rules.pieces[id] = std::move(piece);
  }
  // Comes after the vocabulary pass so that an added token overrides a vocabulary entry with the
  // same id. Its content is stored as written, without the decoder's per-token steps.
  for (const auto& token : impl->added) {
    impl->tokens[token.id] = token.content;
    rules.pieces[token.id] = token.content;
    rules.kind[token.id] = token.special ? 3 : 2;
  }

  readPostProcessor(field("post_processor"), root.child("post_processor"), impl->prefix, impl->suffix);
  for (int32_t id : impl->prefix) {
    // The cast turns a negative id into a very large number, so this one comparison rejects ids
    // below zero too.
    if (static_cast<size_t>(id) >= impl->tokens.size()) root.child("post_processor").fail("token id " + std::to_string(id) + " is not in the vocabulary");
  }
  for (int32_t id : impl->suffix) {
    if (static_cast<size_t>(id) >= impl->tokens.size()) root.child("post_processor").fail("token id " + std::to_string(id) + " is not in the vocabulary");
  }

  // tokenizer_config.json: special tokens, add_bos_token, the chat template.
  rules.cleanUpSpaces = true;
  std::optional<std::string> templateSource;
  std::string templateOrigin;
  // Anything under the name is the file: a folder or a dangling link there
  // fails the read, never passes for a tokenizer without special tokens.
  if (std::filesystem::exists(std::filesystem::symlink_status(configPath, ec))) {
    nlohmann::json config = readJsonFile(configPath);
    JsonPlace conf{impl->configFile, ""};
    if (!config.is_object()) conf.fail("expected a JSON object");
    impl->bosToken = configToken(config, "bos_token", conf);
    impl->eosToken = configToken(config, "eos_token", conf);
    // A special token is one token of this tokenizer, so its text is about
    // as long as its longest token; the template writes it into every
    // rendering, so a longer text would be tokenised again for each turn of
    // each row. Short texts that are no token stay allowed, as before.
    constexpr size_t kShortestBound = 64;
    size_t bound = kShortestBound;
    for (const auto& [token, id] : impl->model->vocab()) bound = std::max(bound, token.size());
    for (const auto& token : impl->added) bound = std::max(bound, token.content.size());
    for (const auto& [key, text] : {std::pair{"bos_token", &impl->bosToken}, std::pair{"eos_token", &impl->eosToken}})
      if (*text && (*text)->size() > bound)
        conf.child(key).fail("is " + std::to_string((*text)->size()) + " bytes long, longer than a token of " +
                             impl->jsonFile + " can be (at most " + std::to_string(bound) + " bytes)");
    // Looks among the added tokens before the vocabulary, the same order as tokenToId(). A text
    // found in neither leaves the id unset, which is an error just when a flag below asks for that
    // token.
    auto idOf = [&](const std::string& text) -> std::optional<int32_t> {
      auto a = impl->addedByContent.find(text);
      if (a != impl->addedByContent.end()) return a->second;
      auto v = impl->model->vocab().find(text);
      if (v != impl->model->vocab().end()) return v->second;
      return std::nullopt;
    };
    if (impl->bosToken) impl->bosId = idOf(*impl->bosToken);
    if (impl->eosToken) impl->eosId = idOf(*impl->eosToken);
    bool hasAddBos = config.contains("add_bos_token") && !config["add_bos_token"].is_null();
    bool hasAddEos = config.contains("add_eos_token") && !config["add_eos_token"].is_null();
    // One flag is enough to discard both lists, and the missing one counts as false. With
    // add_bos_token true alone, prefix becomes the BOS id and suffix is empty, even if the
    // post-processor had supplied an ending id.
    if (hasAddBos || hasAddEos) {
      // As Llama-style tokenizers do: these flags rebuild the post-processor.
      bool addBos = optionalBool(config, "add_bos_token", conf, false);
      bool addEos = optionalBool(config, "add_eos_token", conf, false);
      impl->prefix.clear();
      impl->suffix.clear();
      if (addBos && !impl->bosId) conf.child("add_bos_token").fail("set, but bos_token is not a token of " + impl->jsonFile);
      if (addEos && !impl->eosId) conf.child("add_eos_token").fail("set, but eos_token is not a token of " + impl->jsonFile);
      if (addBos) impl->prefix.push_back(*impl->bosId);
      if (addEos) impl->suffix.push_back(*impl->eosId);
    }
    rules.cleanUpSpaces = optionalBool(config, "clean_up_tokenization_spaces", conf, true);
    auto t = config.find("chat_template");
    if (t != config.end() && !t->is_null()) {
      templateOrigin = impl->configFile;
      if (t->is_string()) {
        templateSource = t->get<std::string>();
      } else if (t->is_array()) {
        for (size_t i = 0; i < t->size(); ++i) {
          JsonPlace item = conf.child("chat_template").index(i);
          // Each entry needs a name, but the template text is read for "default" alone. If that
          // name occurs twice, the later entry wins.
          if (requireString((*t)[i], "name", item) == "default") templateSource = requireString((*t)[i], "template", item);
        }
        if (!templateSource) conf.child("chat_template").fail("no template named \"default\"");
      } else {
        conf.child("chat_template").fail("expected a string or a list of named templates");
      }
    }
  }
  std::filesystem::path jinjaPath = folder / "chat_template.jinja";
  // The separate file is a fallback: a template in tokenizer_config.json takes precedence.
  if (!templateSource && std::filesystem::is_regular_file(jinjaPath, ec)) {
    try {
      templateSource = base::readFile(jinjaPath);
    } catch (const std::exception& e) {
      // Converts the read error so that it reaches the caller as the same type as other loading
      // failures.
      throw TokenizerError(e.what());
    }
    templateOrigin = jinjaPath.string();
  }
  if (templateSource) impl->chatTemplate = std::make_unique<ChatTemplate>(*templateSource, templateOrigin);

  return std::shared_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

// Encodes a stretch that contains no raw added token and appends to ids. atTextStart says whether
// the stretch opens the whole input, which the pre-tokenizer is told for the first words.
void Tokenizer::Impl::encodeText(std::string_view text, bool atTextStart, std::vector<int32_t>& ids) const {
  // Kept per thread: lists between pre-tokenizer steps would otherwise take
  // fresh memory on every call.
  thread_local Words words;
  auto encodeWords = [&](std::string_view body, bool start) {
    preTokenizer.split(body, start, words, [&](std::string_view word) { model->encodeWord(word, ids); });
  };
  // Declared outside the next statement because body may be a view into it and is used until the
  // end of the function.
  std::string normalizedText;
  std::string_view body = normalizer.empty() ? text : normalizer.normalize(text, normalizedText);
  if (normalizedAdded.empty()) {
    encodeWords(body, atTextStart);
    return;
  }
  std::vector<TextSpan> spans;
  normalizedAdded.split(body, spans);
  for (const auto& span : spans) {
    // A span with a token id of zero or more is a matched added token; a negative one marks
    // ordinary text.
    if (span.token >= 0) {
      ids.push_back(span.token);
    } else {
      // Text after an added token is not the start of the input, so the flag holds just for a span
      // at offset 0 of a stretch that itself opens the text.
      encodeWords(body.substr(span.begin, span.end - span.begin), atTextStart && span.begin == 0);
    }
  }
}

// addSpecialTokens controls the prefix and suffix alone. Added tokens written out in the text are
// matched in either case.
std::vector<int32_t> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  std::string valid;
  if (!utf8::isValid(text)) {
    valid = utf8::makeValid(text);
    // The view now points into valid, which therefore has to live as long as text is used.
    text = valid;
  }
  std::vector<int32_t> ids;
  // A guess of one id per three bytes, to save reallocations: 300 bytes with one prefix and one
  // suffix id reserve 103. More ids simply make the vector grow.
  ids.reserve(text.size() / 3 + impl_->prefix.size() + impl_->suffix.size() + 1);
  // Assignment replaces the contents, so this must happen before any text is encoded.
  if (addSpecialTokens) ids = impl_->prefix;
  if (impl_->rawAdded.empty()) {
    if (!text.empty()) impl_->encodeText(text, true, ids);
  } else {
    std::vector<TextSpan> spans;
    impl_->rawAdded.split(text, spans);
    for (const auto& span : spans) {
      if (span.token >= 0) {
        ids.push_back(span.token);
      } else {
        impl_->encodeText(text.substr(span.begin, span.end - span.begin), span.begin == 0, ids);
      }
    }
  }
  if (addSpecialTokens) ids.insert(ids.end(), impl_->suffix.begin(), impl_->suffix.end());
  return ids;
}

// Joins the stored pieces first and repairs the text afterwards. Ids that are out of range or have
// no token are passed over silently.
std::string Tokenizer::decode(std::span<const int32_t> ids, bool skipSpecialTokens) const {
  std::string raw;
  raw.reserve(ids.size() * 4);
  bool first = true;
  // A negative start value makes append() load the strip count itself.
  int stripLeft = -1;
  for (int32_t id : ids) impl_->decode.append(id, skipSpecialTokens, raw, first, stripLeft);
  // A character may be spread over several tokens, so validity can be judged only on the joined
  // bytes; checking each piece would destroy such characters.
  std::string text = utf8::isValid(raw) ? std::move(raw) : utf8::makeValid(raw);
  if (impl_->decode.cleanUpSpaces) text = cleanUpTokenizationSpaces(std::move(text));
  return text;
}

// Equals the highest id plus one, so unused ids in between are counted.
size_t Tokenizer::vocabSize() const { return impl_->tokens.size(); }

std::optional<int32_t> Tokenizer::tokenToId(std::string_view token) const {
  auto a = impl_->addedByContent.find(token);
  if (a != impl_->addedByContent.end()) return a->second;
  auto v = impl_->model->vocab().find(token);
  if (v != impl_->model->vocab().end()) return v->second;
  return std::nullopt;
}

// Gives the token as the tokenizer files spell it, before any decoder step; tokenBytes() gives the
// decoded form.
std::optional<std::string> Tokenizer::idToToken(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= impl_->tokens.size() || impl_->decode.kind[id] == 0) return std::nullopt;
  return impl_->tokens[id];
}

bool Tokenizer::isSpecial(int32_t id) const {
  return id >= 0 && static_cast<size_t>(id) < impl_->decode.kind.size() && impl_->decode.kind[id] == 3;
}

// Returns the piece without joining spaces, stripping or clean-up, so it may hold an incomplete
// UTF-8 character. An empty result stands for a special token, an unknown id or a token that
// decodes to nothing.
std::string Tokenizer::tokenBytes(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= impl_->decode.kind.size() || impl_->decode.kind[id] == 0 ||
      impl_->decode.kind[id] == 3) {
    return {};
  }
  return impl_->decode.pieces[id];
}

// The reference points into this tokenizer and is valid as long as the tokenizer exists.
const std::vector<int32_t>& Tokenizer::specialPrefix() const { return impl_->prefix; }
const std::vector<int32_t>& Tokenizer::specialSuffix() const { return impl_->suffix; }
// Can be empty although bosToken() has text, namely when that text is not a token of this
// tokenizer.
std::optional<int32_t> Tokenizer::bosTokenId() const { return impl_->bosId; }
std::optional<int32_t> Tokenizer::eosTokenId() const { return impl_->eosId; }
std::optional<int32_t> Tokenizer::unkTokenId() const { return impl_->model->unkId(); }
std::string Tokenizer::bosToken() const { return impl_->bosToken.value_or(""); }
std::string Tokenizer::eosToken() const { return impl_->eosToken.value_or(""); }
// Null when the folder supplied no template. The tokenizer keeps ownership.
const ChatTemplate* Tokenizer::chatTemplate() const { return impl_->chatTemplate.get(); }

std::string Tokenizer::applyChatTemplate(const Conversation& messages, bool addGenerationPrompt) const {
  if (!impl_->chatTemplate) throw TokenizerError(impl_->folder.string() + ": the tokenizer has no chat template");
  return impl_->chatTemplate->render(messages, addGenerationPrompt, impl_->bosToken, impl_->eosToken);
}

}  // namespace lm
