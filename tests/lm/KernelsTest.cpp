// The fused kernels against plain libtorch reference computations, forward
// and backward, in float64 so that only the kernels' own rounding shows.
#include "lm/torch/Kernels.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using torch::Tensor;

// The tolerance is measured against the larger of 1 and the biggest expected magnitude;
// expectClose applies it. It is about 84 times float32's epsilon of 1.2e-7, which leaves room for
// sums over long rows.
constexpr double kTolerance = 1e-5;

// The epsilon sits inside the root, added to the mean square, and the kept last dimension lets
// each row's factor broadcast. With weight one, the row (3, 4) has mean square 12.5 and factor
// 0.283, so it becomes about (0.849, 1.131).
torch::Tensor referenceRmsNorm(const Tensor& x, const Tensor& weight, double eps) {
  return x * torch::rsqrt(x.pow(2).mean(-1, true) + eps) * weight;
}

// Element i turns together with element i + half, not with its neighbour. For a head of four, (a,
// b, c, d) gives rotated = (-c, -d, a, b), so output 0 is a*cos0 - c*sin0 and output 2 is c*cos0 +
// a*sin0. The tables are [n, half] and broadcast over batch and heads.
torch::Tensor referenceRotary(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  const int64_t half = x.size(-1) / 2;
  const Tensor c = torch::cat({cos, cos}, -1), s = torch::cat({sin, sin}, -1);
  const Tensor rotated = torch::cat({-x.narrow(-1, half, half), x.narrow(-1, 0, half)}, -1);
  return x * c + rotated * s;
}

// The sizes are compared first because the subtraction would otherwise broadcast a wrong shape;
// that assertion leaves only this helper, and the calling test goes on. The bound is absolute up
// to magnitude 1 and relative above it: a largest expected value of 50 allows 5e-4. A NaN on
// either side makes the error NaN, which fails the comparison.
void expectClose(const Tensor& actual, const Tensor& expected, const std::string& what) {
  ASSERT_EQ(actual.sizes(), expected.sizes()) << what;
  const double error = (actual.to(torch::kDouble) - expected.to(torch::kDouble)).abs().max().item<double>();
  const double scale = std::max(1.0, expected.abs().max().item<double>());
  EXPECT_LE(error, kTolerance * scale) << what;
}

// A float32 leaf from a float64 tensor, so the reference sees the very values
// the kernel sees.
Tensor leaf(const Tensor& values) { return values.to(torch::kFloat).detach().requires_grad_(true); }
// Detaching before the cast makes the float64 copy a leaf of its own. Otherwise the reference's
// backward would add its gradient to the kernel's leaf and both sides would be compared with a
// mixture.
Tensor asReference(const Tensor& t) { return t.detach().to(torch::kDouble).requires_grad_(true); }

// The last entry of the shape is also the length of the weight.
struct RmsNormCase {
  std::vector<int64_t> shape;
  bool transposed;  // feed a non-contiguous view of the input
};

class RmsNormTest : public testing::TestWithParam<RmsNormCase> {};

// Runs kernel and reference on the same float32 values, then sends the same upstream gradient
// through both and compares what arrives at the leaves.
TEST_P(RmsNormTest, MatchesReferenceForwardAndBackward) {
  const auto& param = GetParam();
  torch::manual_seed(7);
  const int64_t dim = param.shape.back();
  Tensor source = torch::randn(param.shape, torch::kDouble) * 3;
  Tensor x = leaf(source);
  Tensor input = x;
  if (param.transposed) {
    // The same values, laid out with the last dimension strided.
    x = leaf(source.transpose(-1, 0).contiguous());
    // For the {37, 19} case the leaf is [19, 37], and this view is [37, 19] with a step of 37
    // between neighbours in a row. The gradient has to find its way back through the view to the
    // leaf's own layout.
    input = x.transpose(-1, 0);
    ASSERT_FALSE(input.is_contiguous());
  }
  // Values from 0.5 to 1.5 keep every weight away from zero, where an error in the normalised row
  // would be hidden.
  Tensor weight = leaf(torch::rand({dim}, torch::kDouble) + 0.5);
  const double eps = 1e-5;

  Tensor y = lm::kernels::rmsNorm(input, weight, eps);
  Tensor xRef = asReference(x), wRef = asReference(weight);
  // The reference takes the same view of its own leaf, so both gradients end up in the leaf's
  // layout and can be compared element by element.
  Tensor inputRef = param.transposed ? xRef.transpose(-1, 0) : xRef;
  Tensor yRef = referenceRmsNorm(inputRef, wRef, eps);
  expectClose(y, yRef, "forward");

  // Backward from the sum of y * upstream hands the kernel upstream as its output gradient. Random
  // entries give each output its own share, so swapped rows or columns show, which a gradient of
  // all ones could hide.
  Tensor upstream = torch::randn(yRef.sizes(), torch::kDouble);
  (y * upstream.to(torch::kFloat)).sum().backward();
  (yRef * upstream).sum().backward();
  expectClose(x.grad(), xRef.grad(), "dx");
  expectClose(weight.grad(), wRef.grad(), "dweight");
}

// The last dimensions 7, 33, 19 and 97 are odd, so a loop over whole vectors leaves a remainder to
// handle, and {1, 1} is nothing but remainder.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RmsNormTest,
    testing::Values(RmsNormCase{{1, 1}, false}, RmsNormCase{{3, 7}, false},
                    RmsNormCase{{2, 5, 33}, false}, RmsNormCase{{1, 128, 576}, false},
                    RmsNormCase{{37, 19}, true},
                    // Enough rows to be split over threads (weight gradient reduced).
                    RmsNormCase{{4099, 97}, false}));

// Rows are independent, so splitting them changes nothing but the order in
// which the weight gradient's partial sums meet; that order is fixed too.
TEST(RmsNormTest, SplittingOverThreadsIsReproducible) {
  torch::manual_seed(3);
  Tensor source = torch::randn({5000, 101});
  Tensor weight = torch::rand({101}) + 0.5;
  Tensor upstream = torch::randn({5000, 101});
  // Each run clones its inputs into fresh leaves. Gradients accumulate in a leaf, so reusing one
  // would add the second run's gradient to the first.
  auto run = [&](int threads) {
    at::set_num_threads(threads);
    Tensor x = source.clone().requires_grad_(true), w = weight.clone().requires_grad_(true);
    Tensor y = lm::kernels::rmsNorm(x, w, 1e-6);
    (y * upstream).sum().backward();
    return std::vector<Tensor>{y.detach(), x.grad(), w.grad()};
  };
  // The thread count is a process-wide setting, so it is put back once the three runs are done and
  // before anything is compared.
  const int before = at::get_num_threads();
  const auto one = run(1);
  const auto four = run(4);
  const auto fourAgain = run(4);
  at::set_num_threads(before);
  // The output and dx must match bit for bit between one thread and four, since each row is
  // computed from that row alone. The weight gradient sums over rows, and grouping the rows
  // otherwise changes the rounding, so it is only held to the tolerance.
  EXPECT_TRUE(torch::equal(one[0], four[0]));
  EXPECT_TRUE(torch::equal(one[1], four[1]));
  expectClose(four[2], one[2], "dweight");
  for (size_t i = 0; i < four.size(); ++i) EXPECT_TRUE(torch::equal(four[i], fourAgain[i])) << i;
}

// Neither tensor asks for a gradient here, and the reference is computed in float32 like the
// kernel.
TEST(RmsNormTest, NoGradientPathAndOtherDtypesAgree) {
  torch::manual_seed(5);
  Tensor x = torch::randn({4, 24}), weight = torch::rand({24}) + 0.5;
  Tensor expected = referenceRmsNorm(x, weight, 1e-6);
  {
    torch::NoGradGuard noGrad;
    expectClose(lm::kernels::rmsNorm(x, weight, 1e-6), expected, "no grad");
  }
  // A bfloat16 input goes with a float32 weight, and the result keeps the input's type. Bfloat16
  // has 8 significant bits: between 4 and 8 its values lie 0.031 apart, so rounding alone can cost
  // 0.016. Hence the bound of 0.05 in place of the usual tolerance.
  Tensor half = lm::kernels::rmsNorm(x.to(torch::kBFloat16), weight, 1e-6);
  EXPECT_EQ(half.scalar_type(), torch::kBFloat16);
  EXPECT_LE((half.to(torch::kFloat) - expected).abs().max().item<float>(), 0.05f);
}

// The second weight has exactly the shape of x and would multiply without complaint in plain
// tensor code; the kernel accepts just one weight per column.
TEST(RmsNormTest, RejectsAWeightOfTheWrongSize) {
  EXPECT_THROW(lm::kernels::rmsNorm(torch::ones({2, 8}), torch::ones({7}), 1e-6),
               std::invalid_argument);
  EXPECT_THROW(lm::kernels::rmsNorm(torch::ones({2, 8}), torch::ones({2, 8}), 1e-6),
               std::invalid_argument);
}

// The sizes describe x as the kernel sees it, [batch, heads, n, headDim], whatever the layout in
// memory. headDim must be even, as the rotation pairs its two halves.
struct RotaryCase {
  int64_t batch, heads, n, headDim;
  enum Layout { contiguous, transposed, strided } layout;
};

class RotaryTest : public testing::TestWithParam<RotaryCase> {};

TEST_P(RotaryTest, MatchesReferenceForwardAndBackward) {
  const auto& p = GetParam();
  torch::manual_seed(11);
  const int64_t half = p.headDim / 2;
  // leafX owns the memory and receives the gradient, while x is the view handed to the kernel.
  // They are the same tensor only in the contiguous layout.
  Tensor leafX;
  Tensor x;
  switch (p.layout) {
    case RotaryCase::contiguous:
      leafX = leaf(torch::randn({p.batch, p.heads, p.n, p.headDim}, torch::kDouble));
      x = leafX;
      break;
    case RotaryCase::transposed:  // [batch, n, heads, headDim] seen as [batch, heads, n, headDim]
      leafX = leaf(torch::randn({p.batch, p.n, p.heads, p.headDim}, torch::kDouble));
      x = leafX.transpose(1, 2);
      break;
    case RotaryCase::strided:  // every other element of a wider last dimension
      leafX = leaf(torch::randn({p.batch, p.heads, p.n, 2 * p.headDim}, torch::kDouble));
      // The elements skipped by the step of 2 take no part in the result, so their gradient must
      // be zero. The comparison of leafX's gradient covers them too, and a backward that writes
      // into the gaps fails there.
      x = leafX.slice(3, 0, 2 * p.headDim, 2);
      break;
  }
  // With a single position the transposed view swaps a dimension of size 1, which leaves the
  // memory order unchanged, so such a view still counts as contiguous.
  if (p.layout != RotaryCase::contiguous && p.n > 1) {
    ASSERT_FALSE(x.is_contiguous());
  }
  // Angles from -10 to 10 go more than one full turn either way, so sines and cosines of both
  // signs occur.
  Tensor angles = torch::rand({p.n, half}, torch::kDouble) * 20 - 10;
  Tensor cos = angles.cos().to(torch::kFloat), sin = angles.sin().to(torch::kFloat);

  Tensor y = lm::kernels::rotary(x, cos, sin);
  // The result is contiguous even for a strided or transposed input.
  EXPECT_TRUE(y.is_contiguous());
  Tensor leafRef = asReference(leafX);
  Tensor xRef = p.layout == RotaryCase::transposed ? leafRef.transpose(1, 2)
                : p.layout == RotaryCase::strided  ? leafRef.slice(3, 0, 2 * p.headDim, 2)
                                                   : leafRef;
  // The tables were rounded to float32 first and are widened here, so the reference rotates by the
  // very values the kernel was given.
  Tensor yRef = referenceRotary(xRef, cos.to(torch::kDouble), sin.to(torch::kDouble));
  expectClose(y, yRef, "forward");

  // A non-contiguous upstream gradient, as attention's backward hands over.
  Tensor upstream = torch::randn({p.batch, p.n, p.heads, p.headDim}, torch::kDouble).transpose(1, 2);
  (y * upstream.to(torch::kFloat)).sum().backward();
  (yRef * upstream).sum().backward();
  expectClose(leafX.grad(), leafRef.grad(), "dx");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RotaryTest,
    testing::Values(RotaryCase{1, 1, 1, 2, RotaryCase::contiguous},
                    RotaryCase{2, 3, 5, 10, RotaryCase::contiguous},  // half of 5 lanes
                    RotaryCase{1, 9, 128, 64, RotaryCase::transposed},
                    RotaryCase{2, 4, 7, 34, RotaryCase::strided},
                    RotaryCase{1, 3, 1, 64, RotaryCase::transposed},  // one decode step
                    RotaryCase{2, 16, 300, 64, RotaryCase::transposed}));  // split over threads

// For x with 3 positions and heads of 8 the tables must be [3, 4]. The calls try tables of the
// full head width, tables for 2 positions, an odd head of 7 with tables of its rounded-down half,
// and an x without the batch dimension.
TEST(RotaryTest, RejectsMismatchedShapes) {
  const Tensor x = torch::ones({1, 2, 3, 8});
  EXPECT_THROW(lm::kernels::rotary(x, torch::ones({3, 8}), torch::ones({3, 8})),
               std::invalid_argument);
  EXPECT_THROW(lm::kernels::rotary(x, torch::ones({2, 4}), torch::ones({2, 4})),
               std::invalid_argument);
  EXPECT_THROW(lm::kernels::rotary(torch::ones({1, 2, 3, 7}), torch::ones({3, 3}),
                                   torch::ones({3, 3})),
               std::invalid_argument);
  EXPECT_THROW(lm::kernels::rotary(torch::ones({2, 3, 8}), torch::ones({3, 4}), torch::ones({3, 4})),
               std::invalid_argument);
}

// Each key/value head serves a run of neighbouring query heads: with 9 query heads and 3 key/value
// heads, query heads 0 to 2 read head 0. The result comes back with positions before heads, unlike
// the inputs.
Tensor referenceAttention(const Tensor& q, const Tensor& k, const Tensor& v, double scale) {
  const int64_t group = q.size(1) / k.size(1), n = q.size(2), keys = k.size(2);
  const Tensor kk = k.repeat_interleave(group, 1), vv = v.repeat_interleave(group, 1);
  Tensor scores = torch::matmul(q, kk.transpose(-1, -2)) * scale;
  // The queries are the last n of the key positions, and each sees the keys up to its own. With n
  // = 3 and keys = 5 the diagonal is 3: the first query loses keys 3 and 4, the second key 4, the
  // last none. With fewer keys than queries the first row would be hidden whole and its softmax
  // would be NaN.
  const Tensor hidden = torch::ones({n, keys}, torch::kBool).triu(keys - n + 1);
  scores = scores.masked_fill(hidden, -std::numeric_limits<double>::infinity());
  return torch::matmul(torch::softmax(scores, -1), vv).transpose(1, 2);  // [b, n, heads, d]
}

// kvHeads must divide heads, and keys must be at least n; the difference keys - n is the number of
// cached positions before the first query.
struct AttentionCase {
  int64_t batch, heads, kvHeads, n, keys, headDim;
  bool transposed;  // q, k, v as views of [batch, positions, heads, headDim]
};

class AttentionTest : public testing::TestWithParam<AttentionCase> {};

TEST_P(AttentionTest, MatchesReferenceForwardAndBackward) {
  const auto& p = GetParam();
  torch::manual_seed(17);
  // The leaf is created in its stored layout, and view turns it into [batch, heads, positions,
  // headDim] for the kernel and the reference alike, so gradients are compared in the stored
  // layout.
  auto make = [&](int64_t heads, int64_t positions) {
    if (!p.transposed) return leaf(torch::randn({p.batch, heads, positions, p.headDim}, torch::kDouble));
    return leaf(torch::randn({p.batch, positions, heads, p.headDim}, torch::kDouble));
  };
  auto view = [&](const Tensor& t) { return p.transposed ? t.transpose(1, 2) : t; };
  Tensor q = make(p.heads, p.n), k = make(p.kvHeads, p.keys), v = make(p.kvHeads, p.keys);
  const double scale = 1.0 / std::sqrt(double(p.headDim));
  Tensor out = lm::kernels::attention(view(q), view(k), view(v), scale);
  Tensor qr = asReference(q), kr = asReference(k), vr = asReference(v);
  Tensor expected = referenceAttention(view(qr), view(kr), view(vr), scale);
  expectClose(out, expected, "forward");
  {
    // The same call without recording must give the same answer, whether or not the kernel keeps
    // anything for a backward pass.
    torch::NoGradGuard noGrad;
    expectClose(lm::kernels::attention(view(q), view(k), view(v), scale), expected, "no grad");
  }
  Tensor upstream = torch::randn(expected.sizes(), torch::kDouble);
  (out * upstream.to(torch::kFloat)).sum().backward();
  (expected * upstream).sum().backward();
  expectClose(q.grad(), qr.grad(), "dq");
  // A key/value head shared by several query heads collects the sum of their gradients; the
  // reference gets that sum from the backward of repeat_interleave.
  expectClose(k.grad(), kr.grad(), "dk");
  expectClose(v.grad(), vr.grad(), "dv");
}

// In the {2, 4, 4, 5, 12, 34} case seven keys come before the five queries, so the first query
// sees 8 keys and the last all 12.
INSTANTIATE_TEST_SUITE_P(
    Shapes, AttentionTest,
    testing::Values(AttentionCase{1, 1, 1, 1, 1, 2, false},
                    AttentionCase{1, 9, 3, 7, 7, 64, false},   // prefill, grouped heads
                    AttentionCase{2, 4, 4, 5, 12, 34, true},   // queries after a cache
                    AttentionCase{1, 6, 2, 1, 40, 64, true},   // one decoding step
                    AttentionCase{1, 9, 3, 128, 128, 64, true},  // split over threads
                    AttentionCase{1, 8, 4, 37, 37, 8, true},     // heads narrower than a vector
                    AttentionCase{1, 8, 4, 3, 21, 12, false}));  // the same after a cache

// Against 4 query heads and 3 positions, the calls try 3 key/value heads, which do not divide 4,
// then 2 keys for 3 queries, then keys and values of different lengths.
TEST(AttentionTest, RejectsMismatchedShapes) {
  const Tensor q = torch::ones({1, 4, 3, 8});
  EXPECT_THROW(lm::kernels::attention(q, torch::ones({1, 3, 3, 8}), torch::ones({1, 3, 3, 8}), 1),
               std::invalid_argument);
  EXPECT_THROW(lm::kernels::attention(q, torch::ones({1, 2, 2, 8}), torch::ones({1, 2, 2, 8}), 1),
               std::invalid_argument);
  EXPECT_THROW(lm::kernels::attention(q, torch::ones({1, 2, 3, 8}), torch::ones({1, 2, 4, 8}), 1),
               std::invalid_argument);
}

// A step handles one sequence and one new token. position counts from zero and must stay below
// capacity, the number of rows in the caches.
struct AttentionStepCase {
  int64_t heads, kvHeads, headDim, position, capacity;
};

class AttentionStepTest : public testing::TestWithParam<AttentionStepCase> {};

// A decoding step stores the new position's rotated key and its value in the
// caches, leaves every other row alone, and answers as plain attention of the
// rotated query over the cached positions and its own.
TEST_P(AttentionStepTest, StoresTheNewPositionAndAttendsLikePlainAttention) {
  // The caches start with random values in every row, also behind the new position, so a write to
  // a wrong row or a read past the filled part changes a compared result.
  const auto& p = GetParam();
  torch::manual_seed(23);
  const int64_t d = p.headDim, half = d / 2;
  const double scale = 1.0 / std::sqrt(double(d));
  auto single = [](const Tensor& t) { return t.to(torch::kFloat).contiguous(); };
  auto exact = [](const Tensor& t) { return t.to(torch::kFloat).to(torch::kDouble); };  // what the kernel sees
  const Tensor keys = exact(torch::randn({1, p.kvHeads, p.capacity, d}, torch::kDouble));
  const Tensor values = exact(torch::randn({1, p.kvHeads, p.capacity, d}, torch::kDouble));
  const Tensor q = exact(torch::randn({1, p.heads, 1, d}, torch::kDouble));
  const Tensor k = exact(torch::randn({1, p.kvHeads, 1, d}, torch::kDouble));
  const Tensor v = exact(torch::randn({1, p.kvHeads, 1, d}, torch::kDouble));
  const Tensor angles = torch::rand({1, half}, torch::kDouble) * 6;
  const Tensor cos = exact(angles.cos()), sin = exact(angles.sin());

  // The cast to float32 makes new tensors, so the kernel's writes leave keys and values as they
  // were for the expected caches below. out starts uninitialised, and the kernel has to fill all
  // of it.
  const Tensor keyCache = single(keys), valueCache = single(values), out = torch::empty({p.heads * d});
  lm::kernels::attentionStep(single(q).view(-1), single(k).view(-1), single(v).view(-1), single(cos).view(-1),
                             single(sin).view(-1), keyCache, valueCache, p.position, scale, out);

  Tensor expectedKeys = keys.clone(), expectedValues = values.clone();
  // The key is stored rotated and the value as it came. narrow gives a view, so copy_ writes
  // straight into the cloned cache.
  expectedKeys.narrow(2, p.position, 1).copy_(referenceRotary(k, cos, sin));
  expectedValues.narrow(2, p.position, 1).copy_(v);
  expectClose(keyCache, expectedKeys, "key cache");
  expectClose(valueCache, expectedValues, "value cache");
  // With the new position at 39 in a cache of 48, attention covers 40 rows and must ignore the 8
  // behind. A single query over these rows has nothing masked in the reference, since it is the
  // last position itself.
  const int64_t seen = p.position + 1;
  const Tensor expected = referenceAttention(referenceRotary(q, cos, sin), expectedKeys.narrow(2, 0, seen),
                                             expectedValues.narrow(2, 0, seen), scale);
  expectClose(out.view({1, 1, p.heads, d}), expected, "attention");
}

// The first and last cases fill the final row of their cache, position 0 of 1 and 2047 of 2048.
INSTANTIATE_TEST_SUITE_P(
    Shapes, AttentionStepTest,
    testing::Values(AttentionStepCase{1, 1, 2, 0, 1},        // the first position
                    AttentionStepCase{6, 2, 64, 39, 48},     // grouped heads, room left behind
                    AttentionStepCase{4, 4, 34, 11, 16},     // heads of no whole number of vectors
                    AttentionStepCase{8, 4, 8, 100, 128},    // heads narrower than a vector
                    AttentionStepCase{9, 3, 64, 2047, 2048}));  // a long cache, split over threads

TEST(AttentionStepTest, RejectsMismatchedShapes) {
  const Tensor keyCache = torch::zeros({1, 2, 4, 8}), valueCache = torch::zeros({1, 2, 4, 8});
  const Tensor out = torch::empty({32});
  // The caches fix the expected sizes: 2 key/value heads of 8 take 16 key values and 4 angles, and
  // 32 query values make 4 heads. The same tensor stands in for key and value, as only shapes
  // matter here.
  auto step = [&](int64_t queries, int64_t keys, int64_t angles, int64_t position) {
    const Tensor k = torch::zeros({keys});
    lm::kernels::attentionStep(torch::zeros({queries}), k, k, torch::zeros({angles}), torch::zeros({angles}), keyCache,
                               valueCache, position, 1, out);
  };
  // The accepted call shows that the basic sizes are right and that the last row, 3 of 4, can
  // still be written; the refusals below depart from it.
  EXPECT_NO_THROW(step(32, 16, 4, 3));
  EXPECT_THROW(step(32, 16, 4, 4), std::invalid_argument);   // past the cache
  EXPECT_THROW(step(24, 16, 4, 0), std::invalid_argument);   // three heads on two key/value heads
  EXPECT_THROW(step(32, 8, 4, 0), std::invalid_argument);    // one key/value head's values for two
  EXPECT_THROW(step(32, 16, 8, 0), std::invalid_argument);   // angles of another head size
  EXPECT_THROW(lm::kernels::attentionStep(torch::zeros({32}), torch::zeros({16}), torch::zeros({16}), torch::zeros({4}),
                                          torch::zeros({4}), keyCache, valueCache.to(torch::kDouble), 0, 1, out),
               std::invalid_argument);
}

TEST(SwiGluTest, MatchesReferenceOnTheHalvesOfAFusedProjection) {
  torch::manual_seed(19);
  for (const int64_t width : {1, 37, 1536}) {
    // Wide values reach deep into both tails of the sigmoid.
    Tensor fused = leaf(torch::randn({5, 2 * width}, torch::kDouble) * 6);
    // Both halves are views of one leaf whose rows are 2 * width apart, so neither is contiguous
    // for more than one row. Their gradients meet in fused, the gate's in the first width columns
    // and the other's in the rest.
    Tensor gate = fused.narrow(1, 0, width), up = fused.narrow(1, width, width);
    Tensor y = lm::kernels::swiGlu(gate, up);
    Tensor fusedRef = asReference(fused);
    Tensor expected = torch::silu(fusedRef.narrow(1, 0, width)) * fusedRef.narrow(1, width, width);
    expectClose(y, expected, "forward " + std::to_string(width));
    {
      torch::NoGradGuard noGrad;
      expectClose(lm::kernels::swiGlu(gate, up), expected, "no grad");
    }
    Tensor upstream = torch::randn(expected.sizes(), torch::kDouble);
    (y * upstream.to(torch::kFloat)).sum().backward();
    (expected * upstream).sum().backward();
    expectClose(fused.grad(), fusedRef.grad(), "gradient " + std::to_string(width));
  }
  Tensor batched = torch::randn({2, 3, 8});
  // Flipping the first dimension swaps the two blocks, so the two arguments differ and exchanging
  // them would show.
  expectClose(lm::kernels::swiGlu(batched, batched.flip(0)), torch::silu(batched) * batched.flip(0), "3-d");
  // Both shapes hold six elements, so a check of the element count alone would let them through.
  EXPECT_THROW(lm::kernels::swiGlu(torch::ones({2, 3}), torch::ones({3, 2})), std::invalid_argument);
}

TEST(CrossEntropyTest, MatchesReferenceLossesAndGradient) {
  torch::manual_seed(23);
  // With a vocabulary of 1 the only class has probability one, so loss and gradient are both zero.
  for (const auto& [rows, vocab] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {3, 17}, {40, 49152}}) {
    Tensor logits = leaf(torch::randn({rows, vocab}, torch::kDouble) * 8);
    Tensor targets = torch::randint(vocab, {rows}, torch::kLong);
    // The kernel returns one loss per row, unreduced, and is therefore compared with
    // Reduction::None.
    Tensor losses = lm::kernels::crossEntropy(logits, targets);
    Tensor reference = asReference(logits);
    Tensor expected = at::cross_entropy_loss(reference, targets, {}, at::Reduction::None);
    expectClose(losses, expected, "losses " + std::to_string(vocab));
    // Each row's loss gets its own weight, so the row's gradient is that weight times softmax
    // minus the one-hot target. A backward that ignores the incoming gradient or mixes up rows
    // fails.
    Tensor weights = torch::rand({rows}, torch::kDouble);
    (losses * weights.to(torch::kFloat)).sum().backward();
    (expected * weights).sum().backward();
    expectClose(logits.grad(), reference.grad(), "gradient " + std::to_string(vocab));
  }
  // Valid targets for 5 classes are 0 to 4; the calls try one past the end, a negative one, and
  // one target for two rows.
  EXPECT_THROW(lm::kernels::crossEntropy(torch::zeros({2, 5}), torch::tensor({0, 5})), std::invalid_argument);
  EXPECT_THROW(lm::kernels::crossEntropy(torch::zeros({2, 5}), torch::tensor({-1, 0})), std::invalid_argument);
  EXPECT_THROW(lm::kernels::crossEntropy(torch::zeros({2, 5}), torch::tensor({0})), std::invalid_argument);
}

struct LinearCase {
  int64_t rows, in, out;
  bool bias;
};

class LinearTest : public testing::TestWithParam<LinearCase> {};

TEST_P(LinearTest, MatchesReferenceWithAndWithoutGradient) {
  const auto& p = GetParam();
  torch::manual_seed(13);
  Tensor x = torch::randn({1, p.rows, p.in}, torch::kDouble);
  // Dividing by the root of the input width keeps the outputs near unit size: each is a sum of
  // p.in products of variance 1 / p.in.
  Tensor weight = torch::randn({p.out, p.in}, torch::kDouble) / std::sqrt(double(p.in));
  Tensor bias = p.bias ? torch::randn({p.out}, torch::kDouble) : Tensor();
  Tensor expected = torch::linear(x, weight, bias);
  // An undefined bias means no bias and is passed on as it is, because an undefined tensor cannot
  // be converted.
  auto f = [](const Tensor& t) { return t.defined() ? t.to(torch::kFloat) : t; };
  {
    torch::NoGradGuard noGrad;
    expectClose(lm::kernels::linear(f(x), f(weight), f(bias)), expected, "no gradient");
  }
  Tensor xLeaf = leaf(x);
  Tensor y = lm::kernels::linear(xLeaf, f(weight), f(bias));
  expectClose(y, expected, "recording");
  y.sum().backward();
  // The gradient of a plain sum is one for each output, so every row of dx is the column sums of
  // the weight, whatever x was.
  expectClose(xLeaf.grad(), weight.sum(0).expand({1, p.rows, p.in}), "dx");
}

// A bfloat16 weight answers exactly as its own values widened to float32,
// on the few-row kernel, on the many-row product and through the gradient:
// the many-row product on the core's bfloat16 dot products, where it has
// them, and widened for libtorch's multiply.
TEST_P(LinearTest, Bfloat16WeightAnswersAsItsFloat32Values) {
  const auto& p = GetParam();
  torch::manual_seed(17);
  Tensor x = torch::randn({1, p.rows, p.in});
  // The scaling comes before the rounding to bfloat16, and every bfloat16 value is exact in
  // float32, so widened holds the same matrix with no further error.
  Tensor weight = (torch::randn({p.out, p.in}) / std::sqrt(double(p.in))).to(torch::kBFloat16);
  Tensor bias = p.bias ? torch::randn({p.out}) : Tensor();
  Tensor widened = weight.to(torch::kFloat);
  // Against float64 of the same values: float32's own rounding passes, x
  // rounded to bfloat16 (a relative 4e-3) does not.
  auto close = [](const Tensor& a, const Tensor& b, const char* what) {
    const Tensor expected = b.to(torch::kDouble);
    EXPECT_LE((a.to(torch::kDouble) - expected).abs().max().item<double>(),
              1e-5 * std::max(1.0, expected.abs().max().item<double>()))
        << what;
  };
  const Tensor x64 = x.to(torch::kDouble), widened64 = widened.to(torch::kDouble);
  const Tensor bias64 = p.bias ? bias.to(torch::kDouble) : Tensor();
  const Tensor expected = torch::linear(x64, widened64, bias64);
  // The call returns the setting it replaces, which is put back after the loop so that later tests
  // find it unchanged.
  const bool previous = lm::kernels::allowBf16DotProducts(true);
  for (const bool dotProducts : {true, false}) {
    lm::kernels::allowBf16DotProducts(dotProducts);
    // On a core without these instructions allowing them changes nothing, and the label says so;
    // the first round then repeats the widened path.
    SCOPED_TRACE(dotProducts ? (lm::kernels::bf16DotProducts() ? "bfloat16 dot products" : "no dot products here")
                             : "widened");
    {
      torch::NoGradGuard noGrad;
      Tensor y = lm::kernels::linear(x, weight, bias);
      EXPECT_EQ(y.scalar_type(), torch::kFloat);
      close(y, expected, "no gradient");
    }
    Tensor xLeaf = x.clone().requires_grad_(true);
    Tensor biasLeaf = p.bias ? bias.clone().requires_grad_(true) : Tensor();
    Tensor y = lm::kernels::linear(xLeaf, weight, biasLeaf);
    close(y, expected, "recording");
    // Seeding again here gives both rounds of the loop the same upstream gradient.
    torch::manual_seed(19);
    Tensor upstream = torch::randn(y.sizes());
    (y * upstream).sum().backward();
    // dx is upstream times the weight, [1, rows, out] by [out, in], and the bias gradient is
    // upstream summed over batch and rows.
    close(xLeaf.grad(), torch::matmul(upstream.to(torch::kDouble), widened64), "dx");
    if (p.bias) close(biasLeaf.grad(), upstream.sum(std::vector<int64_t>{0, 1}), "dbias");
    EXPECT_THROW(lm::kernels::linear(torch::randn({1, p.in + 1}), weight), std::invalid_argument);

    // A checkpoint's matrix may start on any 2-byte boundary of the file.
    Tensor shifted =
        torch::empty({weight.numel() + 1}, torch::kBFloat16).narrow(0, 1, weight.numel()).view(weight.sizes());
    // Starting at element 1 puts the matrix 2 bytes into its allocation. It receives the same
    // values, so the same expected result applies.
    shifted.copy_(weight);
    torch::NoGradGuard noGrad;
    close(lm::kernels::linear(x, shifted, bias), expected, "weight off a 4-byte boundary");
  }
  lm::kernels::allowBf16DotProducts(previous);
}

// Both LinearTest bodies run on each of these cases, with x shaped [1, rows, in].
INSTANTIATE_TEST_SUITE_P(
    Shapes, LinearTest,
    testing::Values(LinearCase{1, 1, 1, false}, LinearCase{1, 33, 7, true},
                    LinearCase{3, 64, 13, false}, LinearCase{8, 96, 20, true},
                    LinearCase{9, 40, 10, true},  // past the few-row kernel
                    // Many rows: a tile of rows and one more, an odd and a
                    // long reduction taken in two blocks, ragged columns.
                    LinearCase{13, 1027, 70, true}, LinearCase{30, 64, 1041, false},
                    LinearCase{64, 576, 960, true},    // many rows split over threads
                    LinearCase{1, 576, 1539, true}));  // few rows split over threads

// The core's bfloat16 dot products are used where /proc/cpuinfo lists them
// (with the AVX-512 parts they need), and nowhere else.
TEST(Bf16DotProductsTest, UsedExactlyWhereTheCoreHasThem) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // The loop stops on the first line starting with flags. If there is none, the failed read at the
  // end leaves line empty, and a file that cannot be opened never fills it; both lead to the skip.
  while (std::getline(cpuinfo, line) && !line.starts_with("flags")) {
  }
  if (line.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  std::istringstream words(line);
  // Splitting into whole words makes each lookup an exact match, so a flag cannot be found inside
  // a longer name.
  std::set<std::string> flags{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  bool listed = true;
  for (const char* flag : {"avx512f", "avx512bw", "avx512vl", "avx512dq", "avx512_bf16"}) listed = listed && flags.count(flag);
  // This reads the switch as it stands, so it relies on other tests restoring it. Turned off, the
  // next check must report false even on a core that has the instructions.
  EXPECT_EQ(lm::kernels::bf16DotProducts(), listed);
  const bool previous = lm::kernels::allowBf16DotProducts(false);
  EXPECT_FALSE(lm::kernels::bf16DotProducts());
  lm::kernels::allowBf16DotProducts(previous);
}

// Infinities and NaNs in x come out of the many-row product as they come
// out of the float32 multiply of the widened weight; tiny and huge finite
// values keep their size.
TEST(Bf16DotProductsTest, SpecialValuesComeThroughAsInFloat32) {
  torch::manual_seed(29);
  Tensor x = torch::randn({16, 41});
  const float inf = std::numeric_limits<float>::infinity();
  // Row 0 gives infinities whose sign follows the weight in column 3, except at output 5, where
  // the weight is zero and the result is NaN. The NaN in row 2 spreads to all 37 outputs of that
  // row.
  x[0][3] = inf;
  x[1][40] = -inf;
  x[2][7] = std::numeric_limits<float>::quiet_NaN();
  // Rows 3 and 4 stay within float32's normal range: products near 1e-30 are far above its
  // smallest normal value of 1.2e-38, and 1e36 would need a weight above 340 to overflow.
  x[3] *= 1e-30;
  x[4][0] = 1e36f;
  Tensor weight = torch::randn({37, 41}).to(torch::kBFloat16);
  weight[5][3] = 0;  // inf * 0
  const Tensor expected = torch::linear(x.to(torch::kDouble), weight.to(torch::kDouble));
  const bool previous = lm::kernels::allowBf16DotProducts(true);
  for (const bool dotProducts : {true, false}) {
    SCOPED_TRACE(dotProducts ? "dot products" : "widened");
    lm::kernels::allowBf16DotProducts(dotProducts);
    torch::NoGradGuard noGrad;
    const Tensor y = lm::kernels::linear(x, weight).to(torch::kDouble);
    EXPECT_TRUE(torch::equal(y.isnan(), expected.isnan()));
    EXPECT_TRUE(torch::equal(y.isposinf(), expected.isposinf()));
    EXPECT_TRUE(torch::equal(y.isneginf(), expected.isneginf()));
    // The bound is relative to the row's own largest value, with no floor of 1 as in expectClose.
    // Row 3's outputs are around 1e-30, and with such a floor a result of all zeros would pass.
    for (int64_t row = 3; row < 5; ++row) {
      const Tensor finite = expected[row].isfinite();
      const Tensor a = y[row].masked_select(finite), b = expected[row].masked_select(finite);
      EXPECT_LE((a - b).abs().max().item<double>(), 1e-5 * b.abs().max().item<double>()) << "row " << row;
    }
  }
  lm::kernels::allowBf16DotProducts(previous);
}

}  // namespace

// Three steps of the fused Adam step against the same rule in float64
// tensor operations; large enough a parameter to be split over threads.
TEST(AdamTest, MatchesTheRuleInPlainOperations) {
  for (const int64_t size : {int64_t(5), int64_t(70001)}) {
    torch::manual_seed(5);
    const double lr = 1e-2, beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
    Tensor p = torch::randn({size}, torch::kDouble), m = torch::zeros({size}, torch::kDouble), v = m.clone();
    Tensor p32 = p.to(torch::kFloat), m32 = m.to(torch::kFloat), v32 = v.to(torch::kFloat);
    // Both sides carry their state from step to step, the kernel by updating p32, m32 and v32 in
    // place, so an error in a moment also shows in later parameters.
    for (int step = 0; step < 3; ++step) {
      // Some gradients zero, some far apart in size.
      const Tensor g = (torch::randn({size}, torch::kDouble) * torch::randint(0, 3, {size}).to(torch::kDouble)).pow(3);
      const Tensor g32 = g.to(torch::kFloat);
      lm::kernels::adamStep(p32, g32, m32, v32, lr, beta1, beta2, eps);
      // The reference takes the gradient after its rounding to float32, so both sides work from
      // the same values.
      const Tensor g64 = g32.to(torch::kDouble);
      m = m * beta1 + (1 - beta1) * g64;
      v = v * beta2 + (1 - beta2) * g64 * g64;
      // The moments are used without bias correction, and eps is added after the root. In the
      // first step m is 0.1 g and the root of v is 0.0316 |g|, so a parameter moves by about 3.16
      // * lr = 0.0316 against the gradient's sign. Where the gradients have all been zero, eps
      // prevents 0 / 0 and the parameter stays.
      p = p - lr * m / (v.sqrt() + eps);
      expectClose(m32, m, "m, size " + std::to_string(size));
      expectClose(v32, v, "v, size " + std::to_string(size));
      expectClose(p32, p, "parameter, size " + std::to_string(size));
    }
  }
  // strided takes one column of a [4, 2] view: four elements as required, but two apart in memory,
  // which the kernel refuses. The second call gives 3 gradients for 4 parameters.
  const Tensor p = torch::zeros({4}), strided = torch::zeros({8}).narrow(0, 0, 8).view({4, 2}).select(1, 0);
  EXPECT_THROW(lm::kernels::adamStep(p, p, p.clone(), strided, 1e-3, 0.9, 0.999, 1e-8), std::invalid_argument);
  EXPECT_THROW(lm::kernels::adamStep(p, torch::zeros({3}), p.clone(), p.clone(), 1e-3, 0.9, 0.999, 1e-8),
               std::invalid_argument);
}
