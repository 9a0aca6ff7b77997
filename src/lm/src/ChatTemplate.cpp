/*
 * Renders a parsed chat template into a string by walking its syntax tree. ChatTemplate parses
 * once and keeps the program; each render() call builds its own variables and a fresh Renderer, so
 * counters and scopes do not carry over. Within the Renderer, exec() runs statements and appends
 * text, eval() computes expressions, and both use one stack of frames for names. Operations throw
 * EvalError without a position, and the nearest expression or statement that catches it reports
 * the message at its own place in the template. Nesting, macro depth, loop iterations and text
 * made are counted against limits.
 */
#include "lm/ChatTemplate.h"

#include "ChatTemplateAst.h"
#include "ChatTemplateBuiltins.h"

namespace lm {
namespace {

using namespace jinja;

constexpr int kMaxCallDepth = 64;
// Rendering recurses along the parsed tree, whose height the parser bounds,
// and on through macro calls, which multiply it; so the levels of evaluation
// open at once are counted across calls too. A level takes a few hundred
// bytes of stack.
constexpr int kMaxRenderNesting = 10 * kMaxNesting;
// Loop iterations of one rendering, and the text it may make in all (every
// string an expression yields counts, so a text looked at again counts again).
// A real template renders a conversation into kilobytes and looks at each
// message a few times: it stays orders of magnitude below both, while two
// nested range() loops or a string doubled in a loop would otherwise run for
// seconds on every row. The text allowed grows with the conversation given.
constexpr int64_t kMaxLoopIterations = 200000;
// An input of 1000 bytes may make 1048576 + 64 * 1000 = 1112576 bytes of text.
constexpr size_t kTextMadeBase = size_t{1} << 20;
constexpr size_t kTextMadePerInputByte = 64;

class Renderer {
 public:
  using Frame = std::vector<std::pair<std::string, Value>>;

  // `inputBytes`: the size of the text handed to the template.
  Renderer(const ChatTemplate::Program& program, size_t inputBytes)
      : program_(program), maxTextMade_(kTextMadeBase + kTextMadePerInputByte * inputBytes) {}

  // Takes the globals first and the caller's variables after them; lookup() searches a frame from
  // its end, so a caller's variable hides a global of the same name.
  std::string run(Frame variables) {
    Frame root = globalFunctions();
    for (auto& v : variables) root.push_back(std::move(v));
    frames_.push_back(std::move(root));
    std::string out;
    exec(program_.body, out);
    return out;
  }

  // Counts text the rendering makes; fails once a text or the sum is too large.
  void charge(Pos p, size_t bytes, size_t resultSize) {
    // `bytes` goes to the running sum, while `resultSize` is the length of one text held against
    // its own limit. Printing the literal 'ab' adds 4: 2 in eval() and 2 for the output statement.
    made_ += bytes;
    if (resultSize > kMaxTextBytes) {
      try {
        failTextTooLong();
      } catch (const EvalError& e) {
        fail(p, e.message);
      }
    }
    if (made_ > maxTextMade_) {
      fail(p, "the template exceeds its budget: it makes more than " + std::to_string(maxTextMade_ >> 20) +
                  " MiB of text");
    }
  }

  void countIteration(Pos p) {
    if (++iterations_ > kMaxLoopIterations) {
      fail(p, "the template exceeds its budget: more than " + std::to_string(kMaxLoopIterations) +
                  " loop iterations");
    }
  }

 private:
  // How a body ended: exec() stops at the first result other than normal and hands it up through
  // if branches until execFor() acts on it.
  enum class Flow { normal, breakLoop, continueLoop };

  [[noreturn]] void fail(Pos p, const std::string& message) const { jinja::fail(program_.origin, p, message); }

  // Held while one statement or expression is evaluated.
  struct Level {
    Renderer& renderer;
    Level(Renderer& r, Pos at) : renderer(r) {
      if (++renderer.nesting_ > kMaxRenderNesting) {
        // A constructor that throws gets no destructor call, so the count is taken back here by
        // hand.
        --renderer.nesting_;
        renderer.fail(at, "the template nests deeper than " + std::to_string(kMaxRenderNesting) +
                              " levels while rendering");
      }
    }
    ~Level() { --renderer.nesting_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  };

  // Searches from the innermost frame outwards. A missing name is no error yet: it yields an
  // Undefined that carries the message, and requireDefined() throws it when an operation needs a
  // real value.
  Value lookup(const std::string& name) const {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      for (auto it = frame->rbegin(); it != frame->rend(); ++it) {
        if (it->first == name) return it->second;
      }
    }
    return Undefined{"'" + name + "' is undefined"};
  }

  // Writes to the innermost frame, even if an outer one has the name. A set inside a loop body
  // therefore ends with that iteration, since execFor() gives each its own frame.
  void assign(const std::string& name, Value value) {
    Frame& frame = frames_.back();
    for (auto& [k, v] : frame) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    frame.emplace_back(name, std::move(value));
  }

  void assignTargets(const std::vector<std::string>& targets, const Value& value, Pos pos) {
    if (targets.size() == 1) {
      assign(targets[0], value);
      return;
    }
    // Several targets need exactly as many values: two names and an item of three fail with
    // "cannot unpack 3 values into 2 names".
    std::vector<Value> items;
    try {
      items = iterate(value);
    } catch (const EvalError& e) {
      fail(pos, e.message);
    }
    if (items.size() != targets.size()) {
      fail(pos, "cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(targets.size()) +
                    " names");
    }
    for (size_t i = 0; i < targets.size(); ++i) assign(targets[i], items[i]);
  }

  Flow exec(const Body& body, std::string& out) {
    for (const auto& stmt : body) {
      Flow flow = execOne(*stmt, out);
      if (flow != Flow::normal) return flow;
    }
    return Flow::normal;
  }

  Flow execOne(const Stmt& s, std::string& out) {
    Level level(*this, s.pos);
    switch (s.kind) {
      case Stmt::rawText:
        out += s.text;
        charge(s.pos, s.text.size(), out.size());
        return Flow::normal;
      case Stmt::output: {
        std::string text = toString(eval(*s.expr));
        out += text;
        charge(s.pos, text.size(), out.size());
        return Flow::normal;
      }
      case Stmt::ifChain:
        for (size_t i = 0; i < s.conditions.size(); ++i) {
          if (truthy(eval(*s.conditions[i]))) return exec(s.bodies[i], out);
        }
        return exec(s.elseBody, out);
      case Stmt::forLoop:
        return execFor(s, out);
      case Stmt::set: {
        Value value = eval(*s.expr);
        // An attribute target is found through lookup(), which also searches outer frames, unlike
        // the plain names below, which go to the innermost one.
        if (!s.attribute.empty()) {
          Value target = lookup(s.targets[0]);
          if (!target.isObject() || !target.object().isNamespace) {
            fail(s.pos, "cannot set the attribute '" + s.attribute + "' of '" + s.targets[0] +
                            "', which is not a namespace()");
          }
          try {
            target.object().set(s.attribute, std::move(value));
          } catch (const EvalError& e) {
            fail(s.pos, e.message);
          }
        } else {
          assignTargets(s.targets, value, s.pos);
        }
        return Flow::normal;
      }
      case Stmt::setBlock: {
        // The block writes into its own string and its own frame. That frame is popped before the
        // assignment, or the result would vanish with it.
        std::string captured;
        frames_.emplace_back();
        exec(s.body, captured);
        frames_.pop_back();
        assign(s.targets[0], std::move(captured));
        return Flow::normal;
      }
      case Stmt::macro:
        assign(s.text, makeMacro(s));
        return Flow::normal;
      case Stmt::breakLoop:
        if (loopDepth_ == 0) fail(s.pos, "break outside a loop");
        return Flow::breakLoop;
      case Stmt::continueLoop:
        if (loopDepth_ == 0) fail(s.pos, "continue outside a loop");
        return Flow::continueLoop;
    }
    return Flow::normal;
  }

  // Collects the items up front, applies the filter, and then runs the body once per kept item in
  // a fresh frame. A value that cannot be iterated is reported at its own position, not at the
  // loop's.
  Flow execFor(const Stmt& s, std::string& out) {
    Value iterable = eval(*s.expr);
    std::vector<Value> items;
    try {
      if (iterable.isNone()) throw EvalError{"a value of type none cannot be iterated over"};
      items = iterate(iterable);
    } catch (const EvalError& e) {
      fail(s.expr->pos, e.message);
    }
    // Filtering is finished before the first pass, so loop.length and loop.last refer to the kept
    // items. Each test costs an iteration too: 10 items of which 4 stay count as 14.
    if (s.filter) {
      std::vector<Value> kept;
      for (const auto& item : items) {
        countIteration(s.pos);
        frames_.emplace_back();
        assignTargets(s.targets, item, s.pos);
        bool keep = truthy(eval(*s.filter));
        frames_.pop_back();
        if (keep) kept.push_back(item);
      }
      items = std::move(kept);
    }
    // Runs also when the filter removed all items. loopDepth_ is not raised yet, so a break in the
    // else part belongs to an enclosing loop.
    if (items.empty()) return exec(s.elseBody, out);
    const auto n = static_cast<int64_t>(items.size());
    ++loopDepth_;
    for (int64_t i = 0; i < n; ++i) {
      countIteration(s.pos);
      frames_.emplace_back();
      // For three items and i = 1 this gives index 2, index0 1, revindex 2 and revindex0 1, with
      // first and last both false.
      assign("loop", makeObject({
                         {"index", i + 1},
                         {"index0", i},
                         {"revindex", n - i},
                         {"revindex0", n - i - 1},
                         {"first", i == 0},
                         {"last", i == n - 1},
                         {"length", n},
                         {"previtem", i > 0 ? items[i - 1] : Value(Undefined{"there is no previous item"})},
                         {"nextitem", i + 1 < n ? items[i + 1] : Value(Undefined{"there is no next item"})},
                         {"depth", 1},
                         {"depth0", 0},
                         {"cycle", makeCallable([i](CallArgs& args) -> Value {
                            if (args.positional.empty()) throw EvalError{"loop.cycle() needs at least one value"};
                            // The position wraps around: with two values, i = 0, 1, 2 picks the
                            // first, the second, the first.
                            return args.positional[static_cast<size_t>(i) % args.positional.size()];
                          })},
                     }));
      assignTargets(s.targets, items[i], s.pos);
      Flow flow = exec(s.body, out);
      // Popped before the break test, so both ways out leave the stack balanced.
      frames_.pop_back();
      if (flow == Flow::breakLoop) break;
    }
    --loopDepth_;
    return Flow::normal;
  }

  // The callable keeps `this` and a pointer to the statement, so it is valid only while this
  // Renderer and the parsed program exist. Arguments arrive already evaluated in the caller's
  // frames.
  Value makeMacro(const Stmt& s) {
    const Stmt* macro = &s;
    return makeCallable([this, macro](CallArgs& args) -> Value {
      if (depth_ >= kMaxCallDepth) throw EvalError{"macros call each other too deeply"};
      if (args.positional.size() > macro->params.size())
        throw EvalError{"the macro '" + macro->text + "' takes at most " + std::to_string(macro->params.size()) +
                        " arguments"};
      for (const auto& [k, v] : args.keywords) {
        bool known = false;
        for (const auto& p : macro->params) known |= p.first == k;
        if (!known) throw EvalError{"the macro '" + macro->text + "' has no parameter '" + k + "'"};
      }
      // A macro sees the template's top-level names and its own arguments.
      std::vector<Frame> saved;
      // The caller's frames are set aside and the stack restarts with a copy of the root frame,
      // taken at call time, plus an empty one for the arguments. Top-level names set after the
      // macro's definition are thus visible, a caller's loop variables are not.
      saved.swap(frames_);
      frames_.push_back(saved.front());
      frames_.emplace_back();
      int savedLoops = loopDepth_;
      // A break in the macro must not pass for one in the loop around the call.
      loopDepth_ = 0;
      ++depth_;
      std::string out;
      try {
        for (size_t i = 0; i < macro->params.size(); ++i) {
          const auto& [name, fallback] = macro->params[i];
          if (args.has(i, name)) {
            assign(name, args.take(i, name));
          } else {
            // Defaults are evaluated in the macro's own frame and in parameter order, so with m(a,
            // b=a) the default of b sees a.
            assign(name, fallback ? eval(*fallback) : Value(Undefined{"'" + name + "' is undefined"}));
          }
        }
        exec(macro->body, out);
      } catch (...) {
        frames_.swap(saved);
        --depth_;
        loopDepth_ = savedLoops;
        throw;
      }
      frames_.swap(saved);
      --depth_;
      loopDepth_ = savedLoops;
      return out;
    });
  }

  CallArgs evalArgs(const Expr& e) {
    CallArgs args;
    for (const auto& a : e.args) args.positional.push_back(eval(*a));
    for (const auto& [k, v] : e.keywords) args.keywords.emplace_back(k, eval(*v));
    return args;
  }

  // Wraps evalInner() with the nesting count, the error position and the text budget. The
  // innermost expression catches an EvalError first, so the message points at the closest place.
  Value eval(const Expr& e) {
    Level level(*this, e.pos);
    Value result;
    try {
      result = evalInner(e);
    } catch (const EvalError& error) {
      fail(e.pos, error.message);
    }
    if (result.isString()) charge(e.pos, result.str().size(), result.str().size());
    return result;
  }

  static void requireDefined(const Value& v) {
    if (v.isUndefined()) throw EvalError{std::get<Undefined>(v.v).name};
  }

  // A missing attribute gives an Undefined, and it is the next access that fails: in a.b.c without
  // b, the message names b.
  Value attribute(const Value& object, const std::string& name) {
    requireDefined(object);
    if (object.isObject()) {
      if (const Value* v = object.object().find(name)) return *v;
      return Undefined{std::string("'") + typeName(object) + " object' has no attribute '" + name + "'"};
    }
    return Undefined{std::string("'") + typeName(object) + " object' has no attribute '" + name + "'"};
  }

  Value subscript(const Value& object, const Value& key) {
    requireDefined(object);
    if (object.isObject()) {
      if (key.isString()) {
        if (const Value* v = object.object().find(key.str())) return *v;
      }
      return Undefined{std::string("'") + typeName(object) + " object' has no attribute '" + toString(key) + "'"};
    }
    if (object.isArray() || object.isString()) {
      if (!key.isInt()) {
        if (key.isString()) return attribute(object, key.str());
        throw EvalError{std::string("indices must be integers, not ") + typeName(key)};
      }
      // `chars` owns the elements of a string while `items` points at them; an array is read in
      // place.
      std::vector<Value> chars;
      const std::vector<Value>* items;
      if (object.isString()) {
        chars = iterate(object);
        items = &chars;
      } else {
        items = &object.array().items;
      }
      int64_t i = key.integer();
      auto n = static_cast<int64_t>(items->size());
      // Negative indexes count from the end: with three elements, -1 becomes 2, while -4 becomes
      // -1 and is undefined, as is 3.
      if (i < 0) i += n;
      if (i < 0 || i >= n) {
        return Undefined{std::string(typeName(object)) + " object has no element " + toString(key)};
      }
      return (*items)[static_cast<size_t>(i)];
    }
    return Undefined{std::string("'") + typeName(object) + " object' has no attribute '" + toString(key) + "'"};
  }

  Value slice(const Value& object, const Value& startV, const Value& stopV, const Value& stepV) {
    requireDefined(object);
    if (!object.isArray() && !object.isString()) {
      throw EvalError{std::string("a value of type ") + typeName(object) + " cannot be sliced"};
    }
    std::vector<Value> items = iterate(object);
    auto n = static_cast<int64_t>(items.size());
    auto bound = [](const Value& v, const char* what) -> std::optional<int64_t> {
      if (v.isUndefined() || v.isNone()) return std::nullopt;
      if (!v.isInt()) throw EvalError{std::string("slice ") + what + " must be an integer"};
      return v.integer();
    };
    int64_t step = bound(stepV, "step").value_or(1);
    if (step == 0) throw EvalError{"slice step cannot be zero"};
    // Bounds are clipped instead of refused. Going backwards the range is -1 to n - 1, where -1
    // stands before the first element. With five elements, [1:-1] runs from 1 to below 4, and
    // [::-1] from 4 down to 0.
    auto clampIndex = [&](std::optional<int64_t> v, int64_t fallback) {
      if (!v) return fallback;
      int64_t i = *v < 0 ? *v + n : *v;
      if (step > 0) return std::clamp<int64_t>(i, 0, n);
      return std::clamp<int64_t>(i, -1, n - 1);
    };
    int64_t start = clampIndex(bound(startV, "start"), step > 0 ? 0 : n - 1);
    int64_t stop = clampIndex(bound(stopV, "stop"), step > 0 ? n : -1);
    std::vector<Value> out;
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(items[static_cast<size_t>(i)]);
    if (object.isString()) {
      std::string s;
      for (const auto& c : out) s += c.str();
      return s;
    }
    return makeArray(std::move(out), object.array().tuple);
  }

  Value call(const Expr& e) {
    // The object is evaluated on its own because a method needs it as receiver. Built-in methods
    // come first, then a callable attribute such as loop.cycle; the object's type decides which
    // error explains a failure.
    if (e.a->kind == Expr::attribute) {
      Value object = eval(*e.a->a);
      requireDefined(object);
      CallArgs args = evalArgs(e);
      if (auto result = callMethod(object, e.a->text, args)) return *result;
      Value callee = attribute(object, e.a->text);
      if (callee.isCallable()) return callee.callable()(args);
      if (object.isString() || object.isArray() || (object.isObject() && !object.object().isNamespace)) {
        throw EvalError{std::string("the method '") + e.a->text + "' of " + typeName(object) + " is not supported"};
      }
      requireDefined(callee);
      throw EvalError{std::string("'") + e.a->text + "' is not callable"};
    }
    Value callee = eval(*e.a);
    requireDefined(callee);
    if (!callee.isCallable()) throw EvalError{std::string("a value of type ") + typeName(callee) + " is not callable"};
    CallArgs args = evalArgs(e);
    return callee.callable()(args);
  }

  Value evalInner(const Expr& e) {
    switch (e.kind) {
      case Expr::literal:
        return e.value;
      case Expr::name:
        return lookup(e.text);
      case Expr::attribute:
        return attribute(eval(*e.a), e.text);
      case Expr::subscript: {
        Value object = eval(*e.a);
        return subscript(object, eval(*e.b));
      }
      case Expr::slice: {
        Value object = eval(*e.a);
        return slice(object, e.b ? eval(*e.b) : Value(), e.c ? eval(*e.c) : Value(), e.d ? eval(*e.d) : Value());
      }
      case Expr::call:
        return call(e);
      case Expr::filter: {
        Value value = eval(*e.a);
        CallArgs args = evalArgs(e);
        return applyFilter(e.text, value, args);
      }
      case Expr::test: {
        Value value = eval(*e.a);
        CallArgs args = evalArgs(e);
        return applyTest(e.text, value, args) != e.negated;
      }
      case Expr::unary: {
        Value v = eval(*e.a);
        if (e.text == "not") return !truthy(v);
        requireDefined(v);
        if (!v.isNumber()) throw EvalError{std::string("bad operand type for unary ") + e.text + ": " + typeName(v)};
        if (e.text == "+") return v.isFloat() ? v : Value(v.isBool() ? int64_t{v.boolean()} : v.integer());
        if (v.isFloat()) return -v.floating();
        int64_t i = v.isBool() ? int64_t{v.boolean()} : v.integer();
        // The negative of INT64_MIN does not fit in int64_t, and computing it would be undefined
        // behaviour.
        if (i == INT64_MIN) throw EvalError{"integer overflow"};
        return -i;
      }
      case Expr::binary: {
        // The result is one of the operands, not a boolean: '' or 'x' gives 'x'. The right side is
        // evaluated just when it is needed, so its errors and costs may not arise.
        if (e.text == "and") {
          Value l = eval(*e.a);
          return truthy(l) ? eval(*e.b) : l;
        }
        if (e.text == "or") {
          Value l = eval(*e.a);
          return truthy(l) ? l : eval(*e.b);
        }
        Value l = eval(*e.a);
        Value r = eval(*e.b);
        return binaryOperation(e.text, l, r);
      }
      case Expr::compare: {
        // Chains like 1 < x < 5 evaluate each operand at most once and stop at the first false
        // link. Equality and membership skip the requireDefined() checks that ordering makes.
        Value left = eval(*e.args[0]);
        for (size_t i = 0; i < e.ops.size(); ++i) {
          Value right = eval(*e.args[i + 1]);
          const std::string& op = e.ops[i];
          bool result;
          if (op == "==") {
            result = equal(left, right);
          } else if (op == "!=") {
            result = !equal(left, right);
          } else if (op == "in" || op == "not in") {
            result = contains(right, left) == (op == "in");
          } else {
            requireDefined(left);
            requireDefined(right);
            int c = compare(left, right);
            result = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
          }
          if (!result) return false;
          left = std::move(right);
        }
        return true;
      }
      case Expr::conditional:
        if (truthy(eval(*e.a))) return eval(*e.b);
        return e.c ? eval(*e.c) : Value(Undefined{"the condition was false and there is no else"});
      case Expr::list:
      case Expr::tuple: {
        std::vector<Value> items;
        for (const auto& a : e.args) items.push_back(eval(*a));
        return makeArray(std::move(items), e.kind == Expr::tuple);
      }
      case Expr::dict: {
        auto object = std::make_shared<ObjectData>();
        // Keys and values alternate in args, so two pairs make four entries, with the keys at 0
        // and 2.
        for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
          Value key = eval(*e.args[i]);
          if (!key.isString()) throw EvalError{"dict keys must be strings"};
          object->set(key.str(), eval(*e.args[i + 1]));
        }
        return Value(std::move(object));
      }
    }
    return Value();
  }

  const ChatTemplate::Program& program_;
  // Innermost frame last. The front one holds the globals and top-level names and is what a macro
  // call copies.
  std::vector<Frame> frames_;
  int depth_ = 0;
  // Levels open now, statements and expressions together; a macro call does not reset it.
  int nesting_ = 0;
  int loopDepth_ = 0;
  int64_t iterations_ = 0;
  size_t made_ = 0;
  const size_t maxTextMade_;
};

}  // namespace

// The program is filled in before it is stored. Parsing reads program->origin because `origin` has
// been moved from by then.
ChatTemplate::ChatTemplate(const std::string& source, std::string origin) {
  auto program = std::make_shared<Program>();
  program->source = source;
  program->origin = std::move(origin);
  program->body = parseChatTemplate(source, program->origin);
  program_ = std::move(program);
}

ChatTemplate::~ChatTemplate() = default;
// Moving leaves the source object without a program, so it must not be rendered or asked for its
// source afterwards.
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

const std::string& ChatTemplate::source() const { return program_->source; }

std::string ChatTemplate::render(const Conversation& messages, bool addGenerationPrompt,
                                 const std::optional<std::string>& bosToken,
                                 const std::optional<std::string>& eosToken) const {
  std::vector<Value> list;
  list.reserve(messages.size());
  size_t inputBytes = bosToken.value_or("").size() + eosToken.value_or("").size();
  for (const auto& m : messages) {
    list.push_back(makeObject({{"role", m.role}, {"content", m.content}}));
    inputBytes += m.role.size() + m.content.size();
  }
  // Hugging Face passes tools and documents as None when there are none;
  // templates test them with "is not none" as well as for truth.
  Renderer::Frame variables = {{"messages", makeArray(std::move(list))},
                               {"add_generation_prompt", addGenerationPrompt},
                               {"tools", None{}},
                               {"documents", None{}}};
  // A token that is not given leaves its name undefined rather than none.
  if (bosToken) variables.emplace_back("bos_token", *bosToken);
  if (eosToken) variables.emplace_back("eos_token", *eosToken);
  return Renderer(*program_, inputBytes).run(std::move(variables));
}

std::string ChatTemplate::render(const nlohmann::ordered_json& variables) const {
  Renderer::Frame frame;
  if (variables.is_object()) {
    for (auto it = variables.begin(); it != variables.end(); ++it) frame.emplace_back(it.key(), fromJson(it.value()));
  }
  // Serialised just to measure it for the text budget. Invalid UTF-8 is replaced, since the
  // default handler would throw.
  const size_t inputBytes = variables.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size();
  return Renderer(*program_, inputBytes).run(std::move(frame));
}

}  // namespace lm
