// Speed of the language-model library on the 135M shape, as ratios against
// the machine's own measured matrix-multiply rate and read bandwidth, and
// side by side with the plain libtorch program a user would write
// (PlainLlama.h), on the same weights and inputs at the same thread count.
//
//   lm_bench [--busy N] [--threads a,b,...] [model folder]
//
// Thread counts: 2 and every core this process may use, unless --threads
// names them. --busy N measures every figure a second time while N busy-loop
// processes compete for the cores, and prints the busy/quiet ratio.
// Without a folder the bench model is generated once into the build tree by
// the fixture program beside this executable.
#include <ATen/Parallel.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchModel.h"
#include "BenchSupport.h"
#include "BusyLoad.h"
#include "PlainLlama.h"
#include "lm/KernelLibrary.h"
#include "lm/Model.h"
#include "lm/ThreadPolicy.h"
#include "lm/torch/TorchModel.h"

namespace fs = std::filesystem;

namespace {

// Input length of the forward pass and of a training step. The model's own products are measured
// at this length too, so that bound and measured time cover the same work.
constexpr int64_t kSequence = 128;
constexpr int64_t kLoraLayers = 4;
constexpr int64_t kLoraRank = 8;
constexpr int kDecodeTokens = 64;
// The prompt is a prefix of the kSequence + 1 random tokens, so this must not exceed that length.
constexpr int kPromptTokens = 16;


// Adam with bias correction over the trainable parameters: the update the
// trainer applies, so the step time includes it.
struct Adam {
  // m and v run parallel to params by index: the running mean of each gradient and of its square.
  std::vector<torch::Tensor> params, m, v;
  int step = 0;
  // Copying a torch::Tensor copies a handle, not the data, so updating params changes the model's
  // own matrices.
  explicit Adam(std::vector<torch::Tensor> p) : params(std::move(p)) {
    for (auto& t : params) {
      m.push_back(torch::zeros_like(t));
      v.push_back(torch::zeros_like(t));
    }
  }
  // At step 1 the corrections cancel the small start: m is 0.1g and c1 is 0.1, v is 0.001g² and c2
  // is 0.001, so each element moves by about lr against the sign of its gradient.
  void update(double lr = 1e-5, double b1 = 0.9, double b2 = 0.999, double eps = 1e-8) {
    // Without this guard, autograd refuses in-place changes to leaf tensors that require
    // gradients.
    torch::NoGradGuard noGrad;
    ++step;
    const double c1 = 1 - std::pow(b1, step), c2 = 1 - std::pow(b2, step);
    for (size_t i = 0; i < params.size(); ++i) {
      auto& g = params[i].mutable_grad();
      // A parameter the loss did not reach keeps its value and moments, while the shared step
      // count still advances.
      if (!g.defined()) continue;
      m[i].mul_(b1).add_(g, 1 - b1);
      v[i].mul_(b2).addcmul_(g, g, 1 - b2);
      // The divisions make new tensors, so the in-place square root and addition work on a
      // temporary and leave v intact.
      params[i].addcdiv_(m[i] / c1, (v[i] / c2).sqrt_().add_(eps), -lr);
      // backward() adds to an existing gradient and the training steps do not clear it themselves,
      // so it is zeroed here for the next step.
      g.zero_();
    }
  }
};


// The load average is read when the line is printed, not when the figure was measured. The flush
// shows progress during a long run.
void line(const char* label, const std::string& value) {
  std::printf("  %-34s %s   (%s)\n", label, value.c_str(), loadAverage().c_str());
  std::fflush(stdout);
}
// Takes formats with up to three floating-point conversions; surplus arguments are ignored, and
// text beyond 255 bytes is cut off.
std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, a, b, c);
  return buffer;
}

// What the bench runs of one implementation.
struct Subject {
  // Both implementations are wrapped in these three calls so that measure() puts them through the
  // same procedure. trainStep takes one weight per target, kSequence in all, and includes the
  // optimizer's update.
  std::function<void()> forward;
  std::function<void(const std::vector<float>&)> trainStep;
  std::function<double()> decodeRate;  // tokens/s over the decoded tokens, prompt excluded
};

// Computed once from our model and used for the peer as well, so both are judged against the same
// amount of work.
struct Shape {
  double parameters = 0, gradParameters = 0, weightBytes = 0;
  std::vector<ProjectionShape> projections;
  std::vector<float> assistantMask, fullMask;
};

// Times are in seconds and rates per second. A Util figure compares with the large square sgemm, a
// Share figure with products of the model's own shapes.
struct Figures {
  double sgemm = 0, bandwidth = 0;
  ShapeBound bound;  // the model's own products at this thread count
  double forwardShare = 0, assistantShare = 0, fullShare = 0;  // bound time / measured time
  double forwardTime = 0, forwardUtil = 0, assistantTime = 0, assistantUtil = 0, fullTime = 0, fullUtil = 0;
  double decodeRate = 0, decodeBound = 0, peakRss = 0;
  std::string load;
};

// Every figure of one implementation at the calling thread's thread count;
// each set against the sgemm rate measured just before it, since on a shared
// machine the rate drifts and a ratio to a stale one would mislead.
Figures measure(const Subject& subject, const Shape& shape) {
  Figures f;
  f.bandwidth = measureReadBandwidth();
  // Each decoded token has to read all the weights once, so bandwidth caps the rate: 20 GB/s over
  // 0.5 GB of weights allows 40 tokens/s.
  f.decodeBound = f.bandwidth / shape.weightBytes;
  resetPeakRss();
  f.sgemm = measureSgemm(7);
  f.bound = measureShapeBound(shape.projections, kSequence);
  f.forwardTime = timeMedian(2, 7, subject.forward);
  // Counts a multiply and an add per parameter and token. With 135M parameters and 128 tokens that
  // is 34.56 GFLOP; done in 0.1 s it is 345.6 GFLOP/s, or 0.86 of a 400 GFLOP/s sgemm.
  f.forwardUtil = 2 * shape.parameters * kSequence / f.forwardTime / f.sgemm;
  f.forwardShare = f.bound.forwardSeconds / f.forwardTime;
  // A step is the forward pass over the whole model plus a backward pass over just the part that
  // gradients cross.
  auto trainUtil = [&](double t, double sgemm) {
    return 2 * double(kSequence) * (shape.parameters + shape.gradParameters) / t / sgemm;
  };
  double reference = measureSgemm(7);
  f.assistantTime = timeMedian(2, 7, [&] { subject.trainStep(shape.assistantMask); });
  f.assistantUtil = trainUtil(f.assistantTime, reference);
  f.assistantShare = f.bound.stepSeconds() / f.assistantTime;
  reference = measureSgemm(7);
  f.fullTime = timeMedian(2, 7, [&] { subject.trainStep(shape.fullMask); });
  f.fullUtil = trainUtil(f.fullTime, reference);
  // The bound of a step does not depend on the mask, so this share and the assistant-only one use
  // the same stepSeconds().
  f.fullShare = f.bound.stepSeconds() / f.fullTime;
  // Keeps the best of three, since competing load can only slow a run down. A run that could not
  // be timed returns 0 and loses to a timed one.
  for (int i = 0; i < 3; ++i) f.decodeRate = std::max(f.decodeRate, subject.decodeRate());
  f.peakRss = peakRssBytes();
  f.load = loadAverage();
  line("sgemm 2048x2048", fmt("%.1f GFLOP/s", f.sgemm / 1e9));
  line("read bandwidth", fmt("%.1f GB/s", f.bandwidth / 1e9));
  line("sgemm at the model's shapes", fmt("forward %.1f, input gradient %.1f, weight gradient %.1f GFLOP/s",
                                          f.bound.forwardRate / 1e9, f.bound.inputGradRate / 1e9,
                                          f.bound.weightGradRate / 1e9));
  line("their time for one pass", fmt("forward %.1f ms, step (forward + input gradients) %.1f ms",
                                      f.bound.forwardSeconds * 1e3, f.bound.stepSeconds() * 1e3));
  line("forward", fmt("%.1f ms   of 2048² sgemm %.2f, of own shapes %.2f   (target >= 0.75)", f.forwardTime * 1e3,
                      f.forwardUtil, f.forwardShare));
  line("training step, assistant-only mask",
       fmt("%.1f ms   of 2048² sgemm %.2f, of own shapes %.2f   (target >= 0.75)", f.assistantTime * 1e3,
           f.assistantUtil, f.assistantShare));
  line("training step, full mask",
       fmt("%.1f ms   of 2048² sgemm %.2f, of own shapes %.2f", f.fullTime * 1e3, f.fullUtil, f.fullShare));
  line("decode", fmt("%.1f tok/s   bound %.1f tok/s   ratio %.2f   (target >= 0.8)", f.decodeRate, f.decodeBound,
                     f.decodeRate / f.decodeBound));
  line("peak RSS of the model's work", fmt("%.0f MB = %.2fx the weights   (target <= 2)", f.peakRss / 1e6,
                                           f.peakRss / shape.weightBytes));
  return f;
}

// hasBusy tells whether `busy` was measured; otherwise its figures are still zero and must not be
// used as divisors.
struct Cell {
  Figures quiet, busy;
  bool hasBusy = false;
};

// Each figure quiet and, with --busy, beside the competing load.
Cell measureCell(const char* who, int threads, int busyProcesses, const Subject& subject, const Shape& shape) {
  // Held for the whole cell: the library would otherwise follow the load
  // between training steps.
  ::setenv("CORVANE_THREADS", std::to_string(threads).c_str(), 1);
  // Sets libtorch's own thread count as well, which the peer relies on because it is plain
  // libtorch code.
  at::set_num_threads(threads);
  Cell cell;
  std::printf("%s, %d threads, quiet\n", who, threads);
  cell.quiet = measure(subject, shape);
  if (busyProcesses > 0) {
    // The load lives for this block alone and starts after the quiet figures are taken, so it
    // cannot disturb them.
    BusyLoad load(busyProcesses);
    std::printf("%s, %d threads, beside %d busy loops\n", who, threads, busyProcesses);
    cell.busy = measure(subject, shape);
    cell.hasBusy = true;
  }
  return cell;
}


// The ratio is passed in rather than derived from the two columns, because some rows show
// utilisation there but compare times.
void summaryRow(const char* label, const char* target, double ours, double peer, double ratio, const char* unit) {
  std::printf("  %-30s %10.2f %10.2f %9.2f   %-8s %s\n", label, ours, peer, ratio, unit, target);
}

void printSummary(int threads, const char* machine, const Figures& ours, const Figures& peer,
                  const Shape& shape) {
  std::printf("%d threads, %s (ours %s, peer %s; sgemm %.0f / %.0f GFLOP/s, read %.1f / %.1f GB/s)\n", threads,
              machine, ours.load.c_str(), peer.load.c_str(), ours.sgemm / 1e9, peer.sgemm / 1e9,
              ours.bandwidth / 1e9, peer.bandwidth / 1e9);
  std::printf("  %-30s %10s %10s %9s\n", "", "ours", "peer", "ours/peer");
  std::printf("  (own shapes: the model's projections at sequence %lld, forward %.0f / %.0f GFLOP/s, input gradient "
              "%.0f / %.0f, weight gradient %.0f / %.0f)\n",
              (long long)kSequence, ours.bound.forwardRate / 1e9, peer.bound.forwardRate / 1e9,
              ours.bound.inputGradRate / 1e9, peer.bound.inputGradRate / 1e9, ours.bound.weightGradRate / 1e9,
              peer.bound.weightGradRate / 1e9);
  // Peer time is divided by our time, so above 1 means ours is faster: 200 ms for the peer against
  // 100 ms for ours gives 2.00.
  summaryRow("forward, of 2048² sgemm", "", ours.forwardUtil, peer.forwardUtil, peer.forwardTime / ours.forwardTime,
             "speed");
  summaryRow("forward, of own shapes", "target >= 0.75", ours.forwardShare, peer.forwardShare,
             peer.forwardTime / ours.forwardTime, "speed");
  summaryRow("training step, of 2048² sgemm", "", ours.assistantUtil, peer.assistantUtil,
             peer.assistantTime / ours.assistantTime, "speed");
  summaryRow("training step, of own shapes", "target >= 0.75", ours.assistantShare, peer.assistantShare,
             peer.assistantTime / ours.assistantTime, "speed");
  summaryRow("full mask, of own shapes", "", ours.fullShare, peer.fullShare, peer.fullTime / ours.fullTime, "speed");
  summaryRow("decode tok/s", "", ours.decodeRate, peer.decodeRate, ours.decodeRate / peer.decodeRate, "speed");
  summaryRow("decode, ratio of bound", "target >= 0.8", ours.decodeRate / ours.decodeBound,
             peer.decodeRate / peer.decodeBound, ours.decodeRate / peer.decodeRate, "speed");
  // Here the direction turns round: above 1 means ours takes more memory.
  summaryRow("peak RSS / weights", "target <= 2", ours.peakRss / shape.weightBytes,
             peer.peakRss / shape.weightBytes, ours.peakRss / peer.peakRss, "memory");
}

// Times are divided quiet by busy and rates busy by quiet, so each figure is the speed that
// remains: a forward pass going from 100 ms to 200 ms gives 0.50.
void printBusyRatios(int threads, const char* who, const Cell& cell) {
  const Figures &q = cell.quiet, &b = cell.busy;
  std::printf("  %-5s %d threads: forward %.2f, training %.2f, decode %.2f   (target >= 0.5 for training and "
              "decode; %s quiet, %s busy)\n",
              who, threads, q.forwardTime / b.forwardTime, q.assistantTime / b.assistantTime,
              b.decodeRate / q.decodeRate, q.load.c_str(), b.load.c_str());
}

}  // namespace

// Our model is measured at each thread count and then dropped before the peer is loaded, so the
// two never share memory or compete. The starting LoRA matrices, logits and loss are saved before
// the first training step, because training changes the weights in place. The summary comes last,
// from the two maps keyed by thread count.
int main(int argc, char** argv) try {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const int busyProcesses = takeBusyOption(arguments);
  const std::vector<int> askedThreads = takeThreadsOption(arguments);
  std::vector<char*> rest = {argv[0]};
  // These pointers lead into the strings of `arguments`, which must stay unchanged and alive while
  // `rest` is used.
  for (auto& a : arguments) rest.push_back(a.data());

  lm::configureThreads();
  lm::kernels::ensureLoaded();
  // Read before measureCell() overwrites CORVANE_THREADS, so the choice and the value printed
  // below are those the bench was started with.
  lm::ThreadInputs machine = lm::machineThreadInputs(135'000'000);
  const int policyNow = lm::chooseThreads(machine);
  const int allCores = allCoresFor135M();
  const std::vector<int> threadCounts = benchThreadCounts(askedThreads, allCores);
  auto env = [](const char* name) { return std::getenv(name) ? std::getenv(name) : "unset"; };
  std::printf("lm_bench: threads %s; every core this process may use: %d (%d allowed, %d physical, quota %.1f); "
              "the thread policy picks %d for the 135M shape now (run queue %.1f busy of %d CPUs, "
              "CORVANE_THREADS=%s); OMP_WAIT_POLICY=%s; kernel library %s; %s\n",
              [&] {
                std::string list;
                for (int t : threadCounts) list += (list.empty() ? "" : ",") + std::to_string(t);
                return list;
              }().c_str(),
              allCores, machine.allowedCpus, machine.physicalCores, machine.quotaCpus, policyNow, machine.busyCpus,
              machine.machineCpus, env("CORVANE_THREADS"), env("OMP_WAIT_POLICY"),
              lm::kernels::loadedPath()->c_str(), loadAverage().c_str());
  if (busyProcesses > 0) std::printf("--busy %d: every figure again beside %d busy loops\n", busyProcesses, busyProcesses);

  const fs::path folder = benchModel(int(rest.size()), rest.data());
  auto model = lm::LanguageModel::load(folder);
  const lm::ModelConfig config = model->config();
  // Seeded before the conversion so that the random starting values of the LoRA matrices repeat
  // from run to run.
  lm::seedRandom(1);
  model->convertToLora({.numLayers = kLoraLayers, .rank = kLoraRank, .scale = 20.0f});

  Shape shape;
  shape.parameters = double(config.parameterCount());
  // The bytes the weights take as loaded: half for a folder stored as bfloat16.
  for (const auto& [name, tensor] : lm::torchapi::parameters(*model))
    if (!tensor.requires_grad()) shape.weightBytes += double(tensor.numel()) * double(tensor.element_size());
  // Adds the query and output projections, the key and value projections, three feed-forward
  // matrices and two norms. Hidden size 8, two heads of 4, one key/value head and intermediate
  // size 16 give 128 + 64 + 384 + 16 = 592.
  const double perLayer =
      double(config.hiddenSize) * double(config.numAttentionHeads * config.headDim) * 2 +
      double(config.hiddenSize) * double(config.numKeyValueHeads * config.headDim) * 2 +
      3.0 * double(config.hiddenSize) * double(config.intermediateSize) + 2.0 * double(config.hiddenSize);
  const double outputProjection = double(config.vocabSize) * double(config.hiddenSize);
  // Gradients flow from the output projection back through the last kLoraLayers layers and stop
  // there, since nothing before them is trained.
  shape.gradParameters = double(kLoraLayers) * perLayer + outputProjection;
  shape.projections = projectionShapes(config, kLoraLayers);
  shape.assistantMask.assign(kSequence, 0.0f);
  shape.fullMask.assign(kSequence, 1.0f);
  // Integer division puts the start at 2 * 128 / 3 = 85, so the last 43 of the 128 targets count
  // and the first 85 do not.
  std::fill(shape.assistantMask.begin() + 2 * kSequence / 3, shape.assistantMask.end(), 1.0f);
  std::printf("model %s: %.1fM parameters, %d layers, hidden %lld, vocab %lld, weights %.0f MB as loaded\n",
              folder.filename().c_str(), shape.parameters / 1e6, int(config.numHiddenLayers),
              (long long)config.hiddenSize, (long long)config.vocabSize, shape.weightBytes / 1e6);
  std::printf("135M shape, LoRA rank %lld on q_proj/v_proj of the last %lld layers, sequence %lld, decode %d tokens "
              "after %d\n",
              (long long)kLoraRank, (long long)kLoraLayers, (long long)kSequence, kDecodeTokens, kPromptTokens);
  std::fflush(stdout);

  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> tokenDist(3, int32_t(config.vocabSize) - 1);
  // One more than the inputs, so that the last input also has a next token as its target.
  std::vector<int32_t> tokens(kSequence + 1);
  for (auto& t : tokens) t = tokenDist(random);
  const std::vector<int32_t> inputs(tokens.begin(), tokens.begin() + kSequence);
  const torch::Tensor ids = torch::tensor(std::vector<int64_t>(inputs.begin(), inputs.end())).view({1, kSequence});
  const std::vector<int32_t> prompt(tokens.begin(), tokens.begin() + kPromptTokens);

  // The peer starts from the same LoRA matrices, and its logits and loss are
  // checked against ours before either trains.
  std::vector<std::pair<std::string, torch::Tensor>> lora;
  // The clones have storage of their own; plain handles would follow our training and hand the
  // peer matrices that had already moved.
  for (auto& [name, tensor] : lm::torchapi::trainableParameters(*model))
    lora.emplace_back(name, tensor.detach().clone());
  const std::vector<float> ourLogits = model->logits(inputs);
  const double ourLoss = lm::torchapi::targetLoss(*model, tokens, shape.assistantMask).loss.item<double>();

  std::map<int, Cell> ours, peer;
  {
    // These handles and the optimizer's share the model's tensors, so they must go out of scope
    // before the model is dropped, or its LoRA memory would stay in use.
    std::vector<torch::Tensor> trainable;
    for (auto& [name, tensor] : lm::torchapi::trainableParameters(*model)) trainable.push_back(tensor);
    Adam adam(trainable);
    // Given the model's end tokens so that a decode does not stop early and time fewer than
    // kDecodeTokens tokens.
    NoEndOfSequence noEos;
    noEos.eos = config.eosTokenIds;
    lm::GenerateParameters generate;
    generate.maxTokens = kDecodeTokens;
    Subject subject;
    subject.forward = [&] {
      torch::NoGradGuard noGrad;
      lm::torchapi::forward(*model, ids);
    };
    subject.trainStep = [&](const std::vector<float>& mask) {
      auto loss = lm::torchapi::targetLoss(*model, tokens, mask);
      // Leaves the gradients on the parameters, where adam.update() applies and then clears them;
      // the two calls belong together in this order.
      loss.loss.backward();
      adam.update();
    };
    subject.decodeRate = [&] {
      const auto result = model->generate(prompt, generate, {}, &noEos);
      return result.generateSeconds > 0 ? double(result.tokens.size()) / result.generateSeconds : 0.0;
    };
    for (int t : threadCounts) ours[t] = measureCell("ours", t, busyProcesses, subject, shape);
  }
  // A dropped model gives its memory back, though training steps keep freed
  // memory for the next step.
  const double withModel = residentBytes();
  // Frees our weights before the peer loads its own, which keeps them out of the peer's peak
  // memory. The lambdas above captured `model` by reference and are gone by now.
  model.reset();
  const double afterDrop = residentBytes();
  std::printf("RSS with our model after its training steps %.0f MB, after dropping it %.0f MB (%s)\n",
              withModel / 1e6, afterDrop / 1e6, loadAverage().c_str());

  {
    PlainLlama plain(folder, config);
    // Walks the list two entries at a time, taking each lora_a together with the lora_b after it.
    for (size_t i = 0; i + 1 < lora.size(); i += 2) {
      // "model.layers.N.self_attn.q_proj.lora_a" then ".lora_b", sorted by name.
      const std::string& name = lora[i].first;
      const size_t layerAt = std::string("model.layers.").size();
      // stoll stops at the first character that is not a digit, so "27.self_attn..." yields 27.
      const int64_t layer = std::stoll(name.substr(layerAt));
      // Takes the text between "self_attn." and the next dot, such as "q_proj".
      const size_t projAt = name.find("self_attn.") + std::string("self_attn.").size();
      const std::string projection = name.substr(projAt, name.find('.', projAt) - projAt);
      // Stops the bench if the order of names changes, since swapped or mismatched matrices would
      // make the comparison meaningless.
      if (!lora[i + 1].first.ends_with("lora_b") || !name.ends_with("lora_a"))
        throw std::runtime_error("unexpected LoRA parameter names: " + name + ", " + lora[i + 1].first);
      // Fresh clones become the peer's own trainable leaves. The scale must equal the one given to
      // convertToLora(), or the logits would differ once lora_b is not zero.
      plain.setLora(layer, projection,
                    {lora[i].second.clone().requires_grad_(true), lora[i + 1].second.clone().requires_grad_(true),
                     20.0f});
    }
    {
      torch::NoGradGuard noGrad;
      // view() needs contiguous memory; the flat result lines up element by element with
      // ourLogits.
      const torch::Tensor peerLogits = plain.forward(ids).contiguous().view(-1);
      // from_blob neither copies nor owns the data, so ourLogits must outlive this tensor. The
      // const_cast is there for its signature, and the values are only read.
      const torch::Tensor ourTensor = torch::from_blob(const_cast<float*>(ourLogits.data()),
                                                       {int64_t(ourLogits.size())}, torch::kFloat32);
      const double difference = (peerLogits - ourTensor).abs().max().item<double>();
      const double scale = ourTensor.abs().max().item<double>();
      const double peerLoss = plain.loss(tokens, shape.assistantMask).item<double>();
      // Relative to the largest logit but never below 1e-3: logits up to 20 allow a difference of
      // 0.02. A mismatch is printed and does not change the exit status.
      constexpr double kTolerance = 1e-3;
      std::printf("peer agrees with ours: largest logit difference %.2e of logits up to %.2f (tolerance %.0e): "
                  "%s; masked loss %.6f ours, %.6f peer\n",
                  difference, scale, kTolerance, difference <= kTolerance * std::max(1.0, scale) ? "agree" : "DIFFER",
                  ourLoss, peerLoss);
    }
    // Created after setLora() so that it receives the copied matrices, with zero moments and step
    // 0 as ours had.
    Adam adam(plain.loraParameters());
    Subject subject;
    subject.forward = [&] {
      torch::NoGradGuard noGrad;
      plain.forward(ids);
    };
    subject.trainStep = [&](const std::vector<float>& mask) {
      plain.loss(tokens, mask).backward();
      adam.update();
    };
    subject.decodeRate = [&] {
      double decodeSeconds = 0;
      // greedy() reports its decoding time through the pointer, so the rate uses that time and not
      // the whole call's.
      const auto decoded = plain.greedy(prompt, kDecodeTokens, &decodeSeconds);
      return decodeSeconds > 0 ? double(decoded.size()) / decodeSeconds : 0.0;
    };
    for (int t : threadCounts) peer[t] = measureCell("peer (plain libtorch)", t, busyProcesses, subject, shape);
  }

  std::printf("\nsummary: ours beside the plain libtorch peer, same weights, inputs and thread count\n");
  // Both maps were filled from this same list, so indexing finds measured cells and does not
  // insert empty ones.
  for (int t : threadCounts) {
    printSummary(t, "quiet", ours[t].quiet, peer[t].quiet, shape);
    if (ours[t].hasBusy)
      printSummary(t, ("beside " + std::to_string(busyProcesses) + " busy loops").c_str(), ours[t].busy,
                   peer[t].busy, shape);
  }
  if (busyProcesses > 0) {
    std::printf("busy / quiet speed with %d busy loops\n", busyProcesses);
    for (int t : threadCounts) {
      printBusyRatios(t, "ours", ours[t]);
      printBusyRatios(t, "peer", peer[t]);
    }
  }
  return 0;
} catch (const std::exception& e) {
  // The handler covers the whole of main, so a failed load or the name check above ends with a
  // message and status 1.
  std::fprintf(stderr, "lm_bench: %s\n", e.what());
  return 1;
}
