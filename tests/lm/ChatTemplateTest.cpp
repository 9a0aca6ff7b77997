// The chat-template interpreter: the real templates against the reference
// renderings, the language's constructs with Python Jinja's results, and
// errors that point at the template's line and column.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>

#include "TokenizerTestData.h"
#include "lm/ChatTemplate.h"

namespace {

using lm::ChatTemplate;
using lm::TokenizerError;
namespace td = lm::testdata;

// Compiles and renders in one call, so an error from either stage reaches the caller the same way.
// The fixed name "test template" starts the error messages that the tests below compare. Variables
// go in exactly as given: a name left out, such as bos_token, stays undefined, unlike in the
// overload that takes a conversation.
std::string render(const std::string& source, const nlohmann::ordered_json& variables = nlohmann::ordered_json::object()) {
  return ChatTemplate(source, "test template").render(variables);
}

// The parameter is the name under which the test data keeps a tokenizer's source folder and its
// golden renderings, so one test body serves several models.
class RealTemplate : public ::testing::TestWithParam<std::string> {};

TEST_P(RealTemplate, RendersByteIdenticalToTheReference) {
  const td::TokenizerSource& source = td::source(GetParam());
  std::filesystem::path configPath = source.folder / "tokenizer_config.json";
  // GTEST_SKIP returns from the test, so the parsing below runs only when the configuration is on
  // disk.
  if (!std::filesystem::exists(configPath)) GTEST_SKIP() << td::missingMessage(source);
  nlohmann::json config = nlohmann::json::parse(std::ifstream(configPath));
  // get<std::string>() throws unless chat_template is a single string, which fails the test for a
  // configuration in another form. The path serves as the template's name, so an error tells which
  // model's template it came from.
  ChatTemplate chatTemplate(config["chat_template"].get<std::string>(), configPath.string());
  const nlohmann::json& golden = td::golden(GetParam());
  // golden is const, and operator[] on a const json needs the key to exist, so the golden data has
  // to spell an absent token as null. Null becomes nullopt and not "", which keeps "no such token"
  // apart from an empty one.
  auto token = [&](const char* key) -> std::optional<std::string> {
    if (golden[key].is_null()) return std::nullopt;
    return golden[key].get<std::string>();
  };
  // An empty list would let the loop below pass without comparing a single rendering.
  ASSERT_FALSE(golden["renderings"].empty());
  for (const auto& r : golden["renderings"]) {
    // The trace carries the whole conversation and the prompt flag, since one test covers many
    // renderings and a text mismatch alone would not tell which of them failed.
    SCOPED_TRACE(r["messages"].dump() + (r["add_generation_prompt"] ? " with" : " without") + " generation prompt");
    EXPECT_EQ(chatTemplate.render(td::conversation(r["messages"]), r["add_generation_prompt"].get<bool>(),
                                  token("bos_token"), token("eos_token")),
              r["text"].get<std::string>());
  }
}

// The name generator returns the parameter itself, giving names such as
// Golden/RealTemplate.RendersByteIdenticalToTheReference/qwen3. googletest allows only letters,
// digits and underscores there, so a new entry with a dash or a dot would need mapping here.
INSTANTIATE_TEST_SUITE_P(Golden, RealTemplate, ::testing::Values("qwen3", "llama3", "stories260K"),
                         [](const auto& info) { return info.param; });

// A plain TEST, run once without a parameter. It can share the suite name because the
// parameterized tests are registered under Golden/RealTemplate.
TEST(RealTemplate, QwenStripsOnlyNewlinesWhereItAsksForNewlines) {
  // content.lstrip('\n') keeps leading spaces, as Python does (the reference
  // JavaScript engine strips all whitespace here and is wrong).
  const td::TokenizerSource& source = td::source("qwen3");
  std::filesystem::path configPath = source.folder / "tokenizer_config.json";
  if (!std::filesystem::exists(configPath)) GTEST_SKIP() << td::missingMessage(source);
  nlohmann::json config = nlohmann::json::parse(std::ifstream(configPath));
  ChatTemplate chatTemplate(config["chat_template"].get<std::string>(), configPath.string());
  std::string text = chatTemplate.render({{"user", "q"}, {"assistant", "\n  indented answer"}}, false);
  // The answer "\n  indented answer" loses its newline and keeps its two spaces, so the text after
  // </think> is "\n\n  indented". Stripping all whitespace would give "\n\nindented". No
  // generation prompt was asked for, so the text ends after the assistant's <|im_end|> and its
  // newline.
  EXPECT_EQ(text,
            "<|im_start|>user\nq<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n  indented "
            "answer<|im_end|>\n");
}

TEST(ChatTemplateVariables, ConversationsComeWithToolsAndDocumentsAsNone) {
  // An undefined variable is not none in Jinja, so "tools is none" prints True only if the
  // conversation overload really sets tools to None. The template's two halves join with one space
  // before bos_token and none after it.
  ChatTemplate t("{{ messages | length }} {{ add_generation_prompt }} {{ tools is none }} {{ documents is none }} "
                 "{{ bos_token }}{{ eos_token is defined }}",
                 "test template");
  // One message gives "1", the flag gives the first True, and tools and documents give the next
  // two. The token "<s>" is followed directly by False, because the end token was left out of the
  // call and so stays undefined.
  EXPECT_EQ(t.render({{"user", "hi"}}, true, "<s>"), "1 True True True <s>False");
}

// One template and its exact output. Plain pointers suffice because the table holds string
// literals, which live as long as the program; what only labels a failure.
struct Case {
  const char* what;
  const char* source;
  const char* expected;
};

// The cases share the variables set up in the test below: messages (three of them), x, d and j.
// Names such as nothing and bos_token are left undefined on purpose. Results follow Python: -7 % 3
// is 2, because the remainder takes the divisor's sign, and 3 > 2 > 2 is False, because it means 3
// > 2 and 2 > 2. In the cycle case the first pass prints 'a', an empty previtem, nextitem 2 and
// depth 1, hence "a21".
const Case kConstructs[] = {
    {"loop_variables",
     "{% for m in messages %}{{ loop.index }}/{{ loop.length }}:{{ m.role }}{% if not loop.last %},{% endif %}"
     "{% endfor %}",
     "1/3:user,2/3:assistant,3/3:user"},
    {"loop_index0_first_revindex",
     "{% for v in [10, 20, 30] %}{{ loop.index0 }}{{ loop.first }}{{ loop.revindex }} {% endfor %}",
     "0True3 1False2 2False1 "},
    {"loop_cycle_and_neighbours",
     "{% for v in [1, 2, 3] %}{{ loop.cycle('a', 'b') }}{{ loop.previtem }}{{ loop.nextitem }}{{ loop.depth }} {% endfor %}",
     "a21 b131 a21 "},
    {"if_elif_else",
     "{% for n in [1, 2, 3] %}{% if n == 1 %}one{% elif n == 2 %}two{% else %}many{% endif %} {% endfor %}",
     "one two many "},
    {"namespace", "{% set ns = namespace(count=0) %}{% for v in [1, 2, 3] %}{% set ns.count = ns.count + v %}"
     "{% endfor %}{{ ns.count }}", "6"},
    {"set_in_loop_stays_in_loop", "{% set y = 1 %}{% for i in [1] %}{% set y = 2 %}{% endfor %}{{ y }}", "1"},
    {"arithmetic", "{{ 1 + 2 * 3 }} {{ 7 // 2 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 2 ** 10 }} {{ 'a' ~ 1 ~ 'b' }}",
     "7 3 2 3.5 1024 a1b"},
    {"logic_and_membership",
     "{{ 1 < 2 and 'x' in 'xyz' }} {{ not (1 == 1) or 'b' not in ['a'] }} {{ 3 if false else 4 }} "
     "{{ 'y' if 1 }}|{{ 'n' if 0 }}|",
     "True True 4 y||"},
    {"comparison_chain", "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }}", "True False"},
    {"filters",
     "{{ '  hi  ' | trim }}|{{ 'Hi' | upper }}{{ 'Hi' | lower }}|{{ [1, 2, 3] | length }}|"
     "{{ nothing | default('d') }}{{ '' | default('e', true) }}|{{ ['a', 'b'] | join('-') }}|"
     "{{ [4, 5] | first }}{{ [4, 5] | last }}",
     "hi|HIhi|3|de|a-b|45"},
    {"more_filters",
     "{{ 'hello world' | capitalize }} {{ 'hello wORLD' | title }} {{ 42 | string ~ '!' }} {{ '12' | int + 1 }} "
     "{{ 'x.y' | replace('.', '-') }} {{ [1, 2] | reverse | list }} {{ 'z' | int }} {{ messages | count }}",
     "Hello world Hello World 42! 13 x-y [2, 1] 0 3"},
    {"dict_items_get_keys",
     "{% for k, v in d | items %}{{ k }}={{ v }};{% endfor %}{{ d.get('a') }}{{ d.get('z', 'none') }}"
     "{{ d.keys() | list }}{% for k, v in d.items() %}{{ k }}{% endfor %}",
     "a=1;b=[1, 'x'];1none['a', 'b']ab"},
    {"string_methods",
     "{{ 'abc'.startswith('a') }} {{ 'abc'.endswith(('x', 'c')) }} {{ '\\n x \\n'.strip() }}|"
     "{{ 'xxhixx'.strip('x') }}|{{ '\\n\\n hi\\n'.lstrip('\\n') }}|{{ 'a\\n\\n'.rstrip('\\n') }}|"
     "{{ 'a,b,,c'.split(',') }} {{ ' a  b '.split() }} {{ 'hello'.replace('l', 'L') }} "
     "{{ 'hello world'.title() }} {{ 'HeLLo'.lower() }}{{ 'x'.upper() }}",
     "True True x|hi| hi\n|a|['a', 'b', '', 'c'] ['a', 'b'] heLLo Hello World helloX"},
    {"think_split", "{{ 'r</think>\\n\\nanswer'.split('</think>')[-1].lstrip('\\n') }}", "answer"},
    {"slicing",
     "{{ 'abcdef'[::-1] }} {{ 'abcdef'[1:3] }} {{ [1, 2, 3, 4][-2:] }} {{ [1, 2, 3, 4][::2] }} "
     "{{ messages[-1].content }} {{ messages[::-1][0]['content'] }}",
     "fedcba bc [3, 4] [1, 3] last last"},
    {"tests",
     "{{ x is defined }} {{ y is defined }} {{ none is none }} {{ 'a' is string }} {{ 3 is number }} "
     "{{ 4 is even }} {{ x is not none }} {{ false is false }} {{ [1] is iterable }} {{ d is mapping }} "
     "{{ 6 is divisibleby 3 }} {{ x is eq 1 }}",
     "True False True True True True True True True True True True"},
    {"missing_keys_are_undefined", "{{ messages[0].missing }}|{{ messages[0].missing is defined }}|{{ messages[7] }}|",
     "|False||"},
    {"whitespace_control", "{%- if true -%}\n  yes  \n{%- endif -%}\n", "yes"},
    {"trim_and_lstrip_blocks", "<a>\n  {% if true %}\n  x\n  {% endif %}\n</a>", "<a>\n  x\n</a>"},
    {"plus_keeps_block_whitespace", "<a>\n  {%+ if true %}x{% endif +%}\n</a>", "<a>\n  x\n</a>"},
    {"expression_whitespace_kept", "a\n  {{ 'b' }}\nc", "a\n  b\nc"},
    {"one_trailing_newline_dropped", "line\n\n", "line\n"},
    {"comments", "a{# comment #}b{#- c -#}  c", "abc"},
    {"macros",
     "{% macro greet(name, greeting='Hello') %}{{ greeting }}, {{ name }}!{% endmacro %}{{ greet('Ann') }} "
     "{{ greet('Bob', greeting='Hi') }}",
     "Hello, Ann! Hi, Bob!"},
    {"tojson", "{{ j | tojson }}|{{ j | tojson(indent=2) }}",
     "{\"b\": [1, 2.5, true, null, \"\xC3\xA9\\\"\\n\"]}|{\n  \"b\": [\n    1,\n    2.5,\n    true,\n    null,\n"
     "    \"\xC3\xA9\\\"\\n\"\n  ]\n}"},
    {"loop_else_break_continue_filter",
     "{% for v in [] %}a{% else %}empty{% endfor %} {% for v in [1, 2, 3, 4] if v != 2 %}{% if v == 4 %}"
     "{% break %}{% endif %}{{ v }}{% endfor %} {% for v in [1, 2, 3] %}{% if v == 2 %}{% continue %}{% endif %}"
     "{{ v }}{% endfor %}",
     "empty 13 13"},
    {"printing_like_python", "{{ true }} {{ none }} {{ 1.0 }} {{ 0.1 + 0.2 }} {{ [1, 'a', none] }} {{ 1e20 }} {{ (1, 2) }}",
     "True None 1.0 0.30000000000000004 [1, 'a', None] 1e+20 (1, 2)"},
    {"range_set_block_dict",
     "{% for i in range(3) %}{{ i }}{% endfor %} {% set block %}in{{ 'side' }}{% endset %}{{ block }} "
     "{{ {'k': 'v'}['k'] }}",
     "012 inside v"},
    {"select_and_map",
     "{{ messages | selectattr('role', 'equalto', 'user') | map(attribute='content') | join(',') }} "
     "{{ [1, 2, 3, 4] | select('even') | list }} {{ messages | rejectattr('role', 'eq', 'user') | length }}",
     "first,last [2, 4] 1"},
    {"unicode", "{{ 'h\xC3\xA9llo' | length }} {{ 'h\xC3\xA9llo'[1] }} {{ 'stra\xC3\x9F" "e' | upper }}",
     "5 \xC3\xA9 STRASSE"},
    {"string_escapes", R"({{ "tab:\t|uni:\u00e9|hex:\x41|quote:\"|back:\\" }})", "tab:\t|uni:\xC3\xA9|hex:A|quote:\"|back:\\"},
    {"generation_block", "{% generation %}x{% endgeneration %}", "x"},
    {"bos_and_eos_undefined_print_empty", "[{{ bos_token }}{{ eos_token }}]", "[]"},
};

// Each case compiles its own template against the same constant variables, so what one case sets,
// such as y, cannot reach the next one.
TEST(ChatTemplateConstructs, RenderAsPythonJinja) {
  nlohmann::ordered_json variables = nlohmann::ordered_json::parse(R"({
    "messages": [{"role": "user", "content": "first"}, {"role": "assistant", "content": "middle"},
                 {"role": "user", "content": "last"}],
    "x": 1,
    "d": {"a": 1, "b": [1, "x"]},
    "j": {"b": [1, 2.5, true, null, "\u00e9\"\n"]}
  })");
  for (const Case& c : kConstructs) {
    SCOPED_TRACE(c.what);
    // The try stands inside the loop so that a case that throws is recorded as a failure and the
    // remaining cases still run.
    try {
      EXPECT_EQ(render(c.source, variables), c.expected) << c.source;
    } catch (const TokenizerError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// One template that must fail. The expected text leaves out the "test template: " in front, which
// the test adds before comparing the whole message.
struct ErrorCase {
  const char* what;
  const char* source;
  const char* expected;  // "line L, column C: problem"
};

// Lines and columns start at 1, and the column is that of the token at fault: in "{{ 1 + }}" the
// closing braces stand at column 8, where an operand was due. For an unclosed block it is one past
// the end: "unclosed" has eight characters, hence column 9. Parsing errors and rendering errors
// are mixed here. messages[0] on an empty list is not an error by itself; reading .role from it
// is, hence column 19, where role begins.
const ErrorCase kErrors[] = {
    {"unsupported_statement", "{% raw %}x{% endraw %}", "line 1, column 4: the statement 'raw' is not supported"},
    {"unsupported_filter", "a\n{{ n | wordcount }}", "line 2, column 8: the filter 'wordcount' is not supported"},
    {"unsupported_test", "{{ n is odd_number }}", "line 1, column 9: the test 'odd_number' is not supported"},
    {"recursive_loop", "{% for v in messages recursive %}{% endfor %}",
     "line 1, column 22: recursive loops are not supported"},
    {"argument_unpacking", "{{ range(*n) }}", "line 1, column 10: argument unpacking with * or ** is not supported"},
    {"unclosed_if", "{% if n %}\nunclosed", "line 2, column 9: missing {% elif %} or {% else %} or {% endif %}"},
    {"stray_end", "x\n  {% endif %}", "line 2, column 6: unexpected {% endif %}"},
    {"missing_operand", "{{ 1 + }}", "line 1, column 8: expected an expression, found '}}'"},
    {"unclosed_string", "{{ 'abc }}", "line 1, column 4: the string is not closed"},
    {"unsupported_method", "{{ 'abc'.format(1) }}", "line 1, column 10: the method 'format' of string is not supported"},
    {"attribute_of_undefined", "{{ nothing.role }}", "line 1, column 12: 'nothing' is undefined"},
    {"element_of_empty_list", "{% if messages[0].role == 'system' %}{% endif %}",
     "line 1, column 19: list object has no element 0"},
    {"raise_exception", "{{ raise_exception('Conversation roles must alternate') }}",
     "line 1, column 4: Conversation roles must alternate"},
    {"call_of_undefined", "{{ strftime_now('%d') }}", "line 1, column 4: 'strftime_now' is undefined"},
    {"type_error", "{{ 'a' + 1 }}", "line 1, column 8: unsupported operand types for +: string and integer"},
    {"set_attribute_of_non_namespace", "{% set n.x = 1 %}",
     "line 1, column 4: cannot set the attribute 'x' of 'n', which is not a namespace()"},
    {"iterating_a_number", "{% for v in n %}{% endfor %}", "line 1, column 13: a value of type integer cannot be iterated over"},
};

TEST(ChatTemplateErrors, NameLineAndColumn) {
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(c.what);
    try {
      // The cases rely on these values: messages is empty so that messages[0] has nothing to find,
      // and n is a number so that iterating over it or setting an attribute on it fails. Names
      // such as nothing and strftime_now must stay out.
      render(c.source, {{"messages", nlohmann::ordered_json::array()}, {"n", 1}});
      // Reached only when the template rendered without an error, which would otherwise count as a
      // pass.
      ADD_FAILURE() << "no error for " << c.source;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("test template: ") + c.expected);
    }
  }
}

// Hostile templates: each must fail with a clear message, never crash the
// process with a stack overflow or grow without bound.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Owns its strings, unlike the tables above, because the sources are built at run time by repeat()
// and pointers into those temporaries would dangle.
struct HostileCase {
  const char* what;
  std::string source;
  std::string expected;  // a part of the message
};

// The cases meet separate limits: nesting of the source, nesting while rendering, nesting of
// values, depth of macro calls, loop iterations and text made. Items that a loop's filter rejects
// count as iterations too: three loops of 100000 run no body at all, yet pass 200000 together. The
// indent 4294967297 is 2^32 + 1, which would shrink to a harmless 1 if it were cut to 32 bits, so
// it has to meet the budget instead.
TEST(ChatTemplateHostile, FailsWithAClearMessage) {
  const std::string nested = "the template nests deeper than 100 levels";
  // The common start of the budget messages; a case adds the rest where the particular limit
  // matters. Doubling 'ab' twenty times, for example, would end in 2 * 2^20 bytes, which is 2 MiB
  // and past the 1 MiB of text allowed there.
  const std::string budget = "the template exceeds its budget";
  const HostileCase cases[] = {
      {"parentheses", "{{ " + repeat("(", 5600) + "1" + repeat(")", 5600) + " }}", "line 1, column 103: " + nested},
      {"lists", "{{ " + repeat("[", 5600) + "1" + repeat("]", 5600) + " }}", nested},
      {"dicts", "{{ " + repeat("{'a': ", 5600) + "1" + repeat("}", 5600) + " }}", nested},
      {"ifs", repeat("{% if true %}", 5400) + "x" + repeat("{% endif %}", 5400), nested},
      {"ifs on lines", repeat("{% if true %}\n", 5400) + "x" + repeat("{% endif %}\n", 5400),
       "line 100, column 7: " + nested},
      {"fors", repeat("{% for x in y %}", 5000) + repeat("{% endfor %}", 5000), nested},
      {"nots", "{{ " + repeat("not ", 20000) + "1 }}", nested},
      {"signs", "{{ " + repeat("-", 20000) + "1 }}", nested},
      {"else chain", "{{ " + repeat("1 if x else ", 20000) + "2 }}", nested},
      {"subscripts", "{{ x" + repeat("[", 5000) + "0" + repeat("]", 5000) + " }}", nested},
      {"calls", "{{ " + repeat("f(", 5000) + repeat(")", 5000) + " }}", nested},
      // Chains are parsed in loops, but the tree they make is as deep as
      // they are long: the 100th link is refused where it stands.
      {"attribute chain", "{{ x" + repeat(".x", 20000) + " }}", "line 1, column 204: " + nested},
      {"filter chain", "{{ messages" + repeat("|first", 20000) + " }}", "line 1, column 607: " + nested},
      {"concatenation chain", "{{ " + repeat("'a'~", 20000) + "'b' }}", "line 1, column 403: " + nested},
      {"subscript chain", "{{ messages" + repeat("[0]", 20000) + " }}", "line 1, column 309: " + nested},
      {"call chain", "{{ f" + repeat("()", 20000) + " }}", nested},
      {"addition chain", "{{ " + repeat("1+", 20000) + "1 }}", nested},
      {"test chain", "{{ x" + repeat(" is defined", 20000) + " }}", nested},
      {"huge indent", "{{ messages | tojson(indent=99999999) }}", budget + ": a text would grow past 16 MiB"},
      {"indent past an int", "{{ messages | tojson(indent=4294967297) }}", budget},
      {"string doubled in a loop",
       "{% set ns = namespace(s='ab') %}{% for i in range(100) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ns.s }}",
       budget},
      {"string doubled twenty times",
       "{% set ns = namespace(s='ab') %}{% for i in range(20) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"
       "{{ ns.s|length }}{% for m in messages %}{{ m.content }}{% endfor %}",
       budget + ": it makes more than 1 MiB of text"},
      {"string doubled with +",
       "{% set ns = namespace(s='ab') %}{% for i in range(100) %}{% set ns.s = ns.s + ns.s %}{% endfor %}", budget},
      {"output grown by a loop", "{% for i in range(100000) %}{{ 'x' * 1000 }}{% endfor %}", budget},
      {"repeated repetition", "{{ ('x' * 100000) * 100000 }}", budget},
      {"repeated list", "{{ ([('x' * 100000)] * 1000) | join }}", budget},
      {"replace around every character", "{{ ('x' * 100000) | replace('', 'y' * 1000) }}", budget},
      {"replace method", "{{ ('x' * 100000).replace('x', 'y' * 1000) }}", budget},
      {"join growing", "{{ (range(100000) | list) | join('y' * 1000) }}", budget},
      {"nested ranges",
       "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
       budget + ": more than 200000 loop iterations"},
      {"loop filters count", "{% for i in range(100000) if i < 0 %}{% endfor %}{% for i in range(100000) if i < 0 %}"
                             "{% endfor %}{% for i in range(100000) if i < 0 %}{% endfor %}",
       "loop iterations"},
      {"text made in all", "{% set s = 'x' * 100000 %}{% for i in range(100000) %}{% set x = s ~ s %}{% endfor %}",
       budget + ": it makes more than 1 MiB of text"},
      {"list nested by a loop, as JSON",
       "{% set ns = namespace(x=1) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x | tojson }}",
       "nests values deeper than 512 levels"},
      {"list nested by a loop, as text",
       "{% set ns = namespace(x=1) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x }}",
       "nests values deeper than 512 levels"},
      {"dicts nested by a loop",
       "{% set ns = namespace(x=1) %}{% for i in range(100000) %}{% set ns.x = {'a': ns.x} %}{% endfor %}",
       "nests values deeper than 512 levels"},
      {"namespaces nested by a loop",
       "{% set ns = namespace(x=1) %}{% for i in range(100000) %}{% set ns.x = namespace(y=ns.x) %}{% endfor %}",
       "nests values deeper than 512 levels"},
      {"recursive macro nested deep",
       "{% macro f(n) %}{{ " + repeat("(", 95) + "f(n)" + repeat(")", 95) + " }}{% endmacro %}{{ f(1) }}",
       "macros call each other too deeply"},
      // Each call opens the body's ninety levels again: rendering counts its
      // levels across calls, long before the calls alone reach their limit.
      {"recursive macro inside nested statements",
       "{% macro f(n) %}" + repeat("{% if true %}", 90) + "{{ f(n) }}" + repeat("{% endif %}", 90) +
           "{% endmacro %}{{ f(1) }}",
       "the template nests deeper than 1000 levels while rendering"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // y is an empty list, so the nested for loops would never enter their bodies, and x is 1, so
      // the else chain would settle at its first branch. Rendering could not reach the depth in
      // either case, which means the error has to come from parsing.
      render(c.source, {{"messages", {{{"role", "user"}, {"content", "hi"}}, {{"role", "assistant"}, {"content", "ho"}}}},
                        {"y", nlohmann::ordered_json::array()}, {"x", 1}});
      ADD_FAILURE() << "no error";
    } catch (const TokenizerError& e) {
      std::string message = e.what();
      // Only a part is compared, because many cases give just the limit's wording and leave the
      // position open.
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
      // rfind with start 0 can match only at the beginning, so this is a "starts with" check:
      // every one of these errors, budget errors included, must name a line.
      EXPECT_EQ(message.rfind("test template: line ", 0), 0u) << message;
    }
  }
}

// The counterpart to the refusals above: ninety levels lie under the limit of 100, and twenty
// thousand expressions side by side are not nesting at all.
TEST(ChatTemplateHostile, NestingWithinTheLimitAndLongLinesStillWork) {
  EXPECT_EQ(render("{{ " + repeat("(", 90) + "7" + repeat(")", 90) + " }}"), "7");
  EXPECT_EQ(render(repeat("{% if true %}", 90) + "x" + repeat("{% endif %}", 90)), "x");
  // Columns on a long line count code points from the line's start, also
  // when the tokens before them were many.
  std::string line = repeat("{{ 'é' }}", 20000);
  // Each expression prints one é, which is two bytes in UTF-8, so 20000 of them make 40000 bytes.
  EXPECT_EQ(render(line).size(), 40000u);
  try {
    // Each "{{ 'é' }}" is nine code points, so the repeated part fills 180000 columns and the ")"
    // comes four further on, at 180004. Counted in bytes, each piece would be ten long and the
    // column would be 200004.
    render(line + "{{ ) }}");
    ADD_FAILURE() << "no error";
  } catch (const TokenizerError& e) {
    EXPECT_NE(std::string(e.what()).find("line 1, column 180004: expected an expression"), std::string::npos)
        << e.what();
  }
}

// The text a rendering may make grows with the conversation: a long message
// that a template looks at several times still renders.
TEST(ChatTemplateHostile, ALongConversationStaysWithinTheBudget) {
  // 2^20 characters, so this one message is already as long as the 1 MiB of text that the short
  // conversations above may not exceed.
  const std::string content(size_t{1} << 20, 'x');
  ChatTemplate t("{% for m in messages %}{{ m.content }}{{ m.content|length }}{{ m['content'][:3] }}"
                 "{{ m.content|trim }}{{ m.content }}{% endfor %}",
                 "test template");
  // Three full copies are printed: the content twice and its trimmed form once. The other ten
  // characters are the seven digits of the length, 1048576, and the three characters of the slice.
  EXPECT_EQ(t.render({{"user", content}}, false).size(), 3 * content.size() + 10);
}

// Under a locale with a decimal comma, C functions such as printf and strtod write and read "2,5",
// so number handling built on them would change with the host program's settings.
TEST(ChatTemplateLocale, NumbersDoNotFollowTheProcessLocale) {
  const char* chosen = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
    // Locale names differ between systems, hence the list. setlocale returns null and changes
    // nothing for a name that is not installed; on success the whole process has switched already,
    // so the loop stops there.
    if (std::setlocale(LC_ALL, name)) {
      chosen = name;
      break;
    }
  }
  if (!chosen) GTEST_SKIP() << "no comma-decimal locale is installed";
  // Covers four ways a number passes through: printing a literal, reading one from a string,
  // writing JSON and printing a computed value.
  std::string text = render("{{ 2.5 }} {{ '1.5' | float }} {{ 1.25 | tojson }} {{ 3 / 4 }}");
  // Set back before the check, so that a failed comparison cannot leave the comma locale to the
  // tests that follow. "C" is the locale a program starts with.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(text, "2.5 1.5 1.25 0.75");
}

}  // namespace
