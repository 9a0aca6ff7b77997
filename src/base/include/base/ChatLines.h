#pragma once
// The line reader under every chat-format file reader (training rows,
// held-out rows, the dataset checks): whole-file UTF-8 text, the line
// splitter and the row parser. Kept here so the engine and the scoring
// library read files alike without depending on each other.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::chat {

// The whole file; throws base::FileError when it cannot be read. Its bytes
// are not judged as a whole: a line that is not UTF-8 is that line's problem
// (readRow), not the file's.
std::string readText(const std::filesystem::path& path);

// Splits at line feed, carriage return (a CR LF pair counts once), vertical tab
// and form feed, dropping blank pieces (isBlank: no row and no line of a
// document); nothing else is trimmed. U+0085, U+2028
// and U+2029 are not line breaks here: JSON allows them raw inside strings.
std::vector<std::string_view> splitLines(std::string_view text);
// A piece of a file of only spaces, tabs and Unicode spaces such as the
// no-break and ideographic ones (or nothing): no row.
bool isBlank(std::string_view piece);

// The 1-based line of `text` that the byte at `offset` stands on, blank lines
// counted and a CR LF pair counting once: the number every message gives a row.
int lineNumberAt(std::string_view text, size_t offset);

// A file that is one JSON document rather than JSON Lines (a list of rows, an
// object wrapping them such as {"rows": [...]}, even on one line, or one row
// spread over several lines): the sentence that says so, with the rows it
// holds where they can be seen, and what the check reads instead; empty for
// any other file.
std::string wholeDocumentProblem(std::string_view text);

// A file that is no chat rows of JSON Lines: compressed, UTF-16 text, rows
// another tool writes ("instruction"/"input"/"output",
// "prompt"/"completion", ShareGPT's "conversations") or comma-separated
// text. `problem` is the one sentence that says what the file is and what a
// row must look like, `rows` the rows it holds (one for a compressed file),
// `key` the check's reason for them; all empty for any other file.
struct FileFormat {
  std::string problem, key;
  size_t rows = 0;
};
FileFormat fileFormat(std::string_view text);
// The one judge of what a file is, for training and held-out files alike:
// one JSON document (wholeDocumentProblem, key "json_document", one row),
// else fileFormat; all empty for a file of JSON Lines rows.
FileFormat judgeFile(std::string_view text);

struct Message {
  std::optional<std::string> role;     // when "role" is text
  std::optional<std::string> content;  // when "content" is text
};

struct ParsedRow {
  std::vector<Message> messages;
  // The first or last message whose role is exactly `role`, or null.
  const Message* first(std::string_view role) const;
  const Message* last(std::string_view role) const;
  // A row's answer is its last assistant turn, and the turns before it are
  // its context: earlier assistant turns are the conversation so far (a
  // question back, "Which parcel do you mean?"), not what the row teaches
  // as its answer. Every reader that takes one answer per row (the kind of
  // answer, the contract built from a file, the check, the example shown,
  // the scored rows, held-out loss, a package's sample input) reads it here;
  // the trainer still trains every assistant turn. Null without one.
  const Message* answer() const;
  // The user turn the answer replies to: the last user turn before it, or null.
  const Message* question() const;
  // The turns before the answer (all of them without one).
  std::vector<Message> context() const;
  // The conversation before the question: the context without its system
  // turns and without the question itself, in order. A row is asked with
  // these turns, then its question, so that the answer is scored where the
  // trainer taught it: after the whole conversation.
  std::vector<Message> earlier() const;
};

// The most messages one row may hold. A chat template renders a row once
// per turn to find where each answer starts, so the work on a row grows with
// the square of its turns; past this a row is refused by name instead of
// keeping a check, a run or a score busy for minutes.
inline constexpr size_t kMaxMessagesPerRow = 500;

// "has 4000 messages, more than the 500 a row may hold", or empty.
std::string tooManyMessages(size_t messages);

// One line judged as a training row: the one reading behind every reader of
// a chat-format file (the check, a run's preparation, the system turns, the
// answers' shape, the inferred contract, the scoring readers), so all of
// them count the same rows.
struct RowReading {
  ParsedRow row;
  // The "messages" list was read and every message has a text role and
  // content (the row's turns count, even when the row cannot be trained on).
  bool hasMessages = false;
  // A message carries "weight" (as some tools write to leave a turn out),
  // which no reader here reads: every assistant turn is trained on.
  bool weighted = false;
  // Two turns of one role follow each other (user, user or assistant,
  // assistant; system turns aside), as some tools write: the row is read as
  // written.
  bool outOfOrder = false;
  // Empty when the row can be trained on; else a short key ("bad_json",
  // "not_utf8", ...) and the rest of a sentence that starts "line N ".
  std::string problem;
  std::string detail;
  bool usable() const { return problem.empty(); }
};
RowReading readRow(std::string_view line);

// One line of a held-out file, the one rule every reader of a held-out file
// keeps or passes over its rows by (the run's preparation, held-out loss, the
// Score step and what the Data and Train steps say of the file): a chat row as
// readRow reads it, or a flat evaluation row {"text": ..., "expected": {...},
// "category": ...} read as the chat row it stands for, the text as its user
// turn and the expected record (its text as the file writes it, spaces and
// key order kept) as its answer. `kind` is the
// flat row's category ("unknown" without one) and "held-out" for a chat row.
struct HeldOutReading : RowReading {
  std::string kind;
  bool flat = false;
  // The row reads, and the model it is scored with cannot read it.
  bool modelRefuses = false;
};
// The model's word on a row that reads (lm::RowJudge::heldOutCheck): nothing
// when its chat template renders the row and its context holds it, else the
// check's key ("template_error", "past_context") and the rest of a sentence
// that starts "line N ".
struct ModelRefusal {
  std::string problem, detail;
};
using ModelRowCheck = std::function<std::optional<ModelRefusal>(const ParsedRow&)>;
// With `model`, a row the model refuses is passed over too, as the check of
// the examples drops it; without, every row that reads is kept.
HeldOutReading readHeldOutRow(std::string_view line, const ModelRowCheck& model = {});

// A held-out row as it is asked and what it is expected to answer: the one
// rule behind every place that asks or measures a held-out row (field
// scoring, held-out loss on the Score step and in a run, the overlap with the
// training rows), so all of them ask it alike. The instruction it is answered
// under is the row's own system turn, else `instruction` (the training rows'
// standing instruction the Score step answers under; "" for none); then the
// conversation before its question (ParsedRow::earlier), the question, and as
// the expected answer the answer's text as the file holds it.
struct AskedRow {
  std::string system;             // "" for none
  std::vector<Message> earlier;   // user and assistant turns before the question
  std::string question;
  std::string expected;
  // The whole row as a model reads it: the system turn (when there is one),
  // the earlier turns, the question, the expected answer as the last
  // assistant turn.
  std::vector<Message> messages() const;
  // The row as one chat-format line with these messages.
  std::string chatLine() const;
  // The conversation the row is asked with, as one text (promptKey).
  std::string promptKey() const;
};
// The turns a row is asked with as one text, its system turn aside (the
// standing instruction every row of a run is asked under): two rows with
// equal keys ask the same question after the same conversation. What the
// overlap of held-out and training rows compares.
std::string promptKey(const std::vector<Message>& earlier, std::string_view question);
// A row that reads (it has a question and an answer); else nothing.
std::optional<AskedRow> askedRow(const ParsedRow& row, std::string_view instruction);

// The row of a line that can be trained on (readRow(line) is usable), or
// nothing.
std::optional<ParsedRow> parseLine(std::string_view line);
// The promptKey of a training line's row, or nothing for a line that is no
// row to train on: what a held-out row's key is compared with.
std::optional<std::string> trainedPromptKey(std::string_view line);

}  // namespace base::chat
