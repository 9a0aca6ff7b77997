// Autograd wrappers of the kernel library's fused RMSNorm and rotary kernels.
#include "lm/torch/Kernels.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "KernelLibraryTable.h"
#include "lm/KernelLibrary.h"

namespace lm::kernels {
namespace {

using torch::Tensor;
using torch::autograd::AutogradContext;
using torch::autograd::tensor_list;

// The message is an ordinary argument, so callers pay for building it even when the condition
// holds. That is acceptable once per tensor operation; attentionStep, which runs per layer and
// token, avoids it with its own lambda.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument(what);
}

// The kernels take float32 CPU data; anything else is computed in float32.
bool isFloatCpu(const Tensor& t) { return t.scalar_type() == torch::kFloat && t.device().is_cpu(); }

// Decides between a plain kernel call and one recorded through a Function's apply. Undefined
// tensors are passed over, so an optional bias can be listed without a test by the caller.
bool recordsGradient(std::initializer_list<const Tensor*> inputs) {
  // Also the case under c10::InferenceMode, which generate() enters, so generation takes the plain
  // paths and saves nothing for a backward pass.
  if (!torch::GradMode::is_enabled()) return false;
  for (const Tensor* t : inputs)
    if (t->defined() && t->requires_grad()) return true;
  return false;
}

// Read afresh for each kernel call, so a change of the tensor library's thread setting takes hold
// at the next one.
int kernelThreads() { return at::get_num_threads(); }

// Element strides of the first three dimensions of a 4-D tensor whose last
// dimension is contiguous.
struct Strides4 {
  // Counted in elements, not bytes. A contiguous [1, 5, 8, 64] tensor with its middle dimensions
  // swapped becomes [1, 8, 5, 64] with the strides 2560, 64, 512.
  int64_t value[3];
};
// The fourth stride is dropped because the kernels take it to be 1; pass tensors through
// lastDimContiguous first.
Strides4 leadingStrides(const Tensor& t) { return {{t.stride(0), t.stride(1), t.stride(2)}}; }

// The kernels read a 4-D tensor through its strides, so a transposed view
// (the usual [batch, n, heads, headDim] → [batch, heads, n, headDim]) is read
// in place; only a last dimension with gaps needs a copy.
Tensor lastDimContiguous(const Tensor& t) { return t.stride(3) == 1 ? t : t.contiguous(); }

// Expects contiguous float32 inputs on the CPU, which rmsNorm arranges. Leading dimensions are
// flattened: an input of [2, 3, 4] is normalised as 6 rows of width 4. Pass a null rstd when no
// backward pass will follow.
Tensor rmsNormForward(const Tensor& x, const Tensor& weight, double eps, Tensor* rstd) {
  const auto& table = kernelTable();
  const int64_t dim = x.size(-1);
  // A zero-width input gives zero rows here instead of a division by zero.
  const int64_t rows = dim ? x.numel() / dim : 0;
  // The kernel gets a bare pointer and no strides, so the output has to be laid out row after row.
  Tensor y = torch::empty_like(x, torch::MemoryFormat::Contiguous);
  if (rstd) *rstd = torch::empty({rows}, x.options());
  table.rmsNormForward(x.data_ptr<float>(), weight.data_ptr<float>(), y.data_ptr<float>(),
                       rstd ? rstd->data_ptr<float>() : nullptr, rows, dim, float(eps),
                       kernelThreads());
  return y;
}

// Pairs the forward kernel with its hand-written gradient. One value per row is kept from the
// forward pass in rstd, which the backward kernel takes as an input.
struct RmsNormFunction : torch::autograd::Function<RmsNormFunction> {
  static Tensor forward(AutogradContext* ctx, const Tensor& x, const Tensor& weight, double eps) {
    Tensor rstd;
    Tensor y = rmsNormForward(x, weight, eps, &rstd);
    // backward unpacks these by index, so both lists must change together. Saving them this way
    // also makes autograd raise an error if x or weight is modified in place before the backward
    // pass.
    ctx->save_for_backward({x, weight, rstd});
    ctx->saved_data["eps"] = eps;
    return y;
  }

  // The result needs one entry per argument of forward, in the same order, with an undefined
  // tensor where there is no gradient.
  static tensor_list backward(AutogradContext* ctx, tensor_list grads) {
    const auto saved = ctx->get_saved_variables();
    const Tensor& x = saved[0];
    const Tensor& weight = saved[1];
    const Tensor& rstd = saved[2];
    // The incoming gradient may have another layout or type than the output had, and the kernel
    // reads it through a plain float pointer.
    const Tensor dy = grads[0].to(torch::kFloat).contiguous();
    const int64_t dim = x.size(-1);
    const int64_t rows = dim ? x.numel() / dim : 0;
    Tensor dx, dweight;
    // A gradient nobody asked for stays undefined and reaches the kernel as a null pointer. Plain
    // empty_like is enough for dx because the saved x is contiguous.
    if (ctx->needs_input_grad(0)) dx = torch::empty_like(x);
    // Zeroed, unlike dx: all rows share the one weight vector, so its gradient is a sum over rows.
    if (ctx->needs_input_grad(1)) dweight = torch::zeros_like(weight);
    if (dx.defined() || dweight.defined())
      kernelTable().rmsNormBackward(dy.data_ptr<float>(), x.data_ptr<float>(),
                                    weight.data_ptr<float>(), rstd.data_ptr<float>(),
                                    dx.defined() ? dx.data_ptr<float>() : nullptr,
                                    dweight.defined() ? dweight.data_ptr<float>() : nullptr,
                                    rows, dim, float(ctx->saved_data["eps"].toDouble()),
                                    kernelThreads());
    // The last entry stands for eps, which has no gradient.
    return {dx, dweight, Tensor()};
  }
};

// Serves both directions in spite of its name: the flag picks the kernel, and the arguments are
// the same either way. When it is set, x is the incoming gradient. cos and sin must be contiguous
// float32.
Tensor rotaryForward(const Tensor& x, const Tensor& cos, const Tensor& sin, bool backward) {
  const auto& table = kernelTable();
  const Tensor xs = lastDimContiguous(x);
  // Built from the sizes alone, since empty_like would carry over the strides of a transposed
  // input, while the kernel is told nothing about the output's strides.
  Tensor y = torch::empty(xs.sizes(), xs.options());
  const Strides4 strides = leadingStrides(xs);
  auto kernel = backward ? table.rotaryBackward : table.rotaryForward;
  kernel(xs.data_ptr<float>(), strides.value, cos.data_ptr<float>(), sin.data_ptr<float>(),
         y.data_ptr<float>(), xs.size(0), xs.size(1), xs.size(2), xs.size(3), kernelThreads());
  return y;
}

// Turning the gradient back takes just the angles, so x itself is not saved and the graph does not
// hold on to it.
struct RotaryFunction : torch::autograd::Function<RotaryFunction> {
  static Tensor forward(AutogradContext* ctx, const Tensor& x, const Tensor& cos,
                        const Tensor& sin) {
    ctx->save_for_backward({cos, sin});
    return rotaryForward(x, cos, sin, false);
  }

  static tensor_list backward(AutogradContext* ctx, tensor_list grads) {
    const auto saved = ctx->get_saved_variables();
    Tensor dx;
    // The gradient needs no contiguous copy here, unlike in the other backward methods, because
    // rotaryForward reads it through its strides.
    if (ctx->needs_input_grad(0))
      dx = rotaryForward(grads[0].to(torch::kFloat), saved[0], saved[1], true);
    return {dx, Tensor(), Tensor()};
  }
};

// Here n counts the query positions and keys the key positions. A query of [1, 8, 5, 64] with keys
// of [1, 2, 9, 64] gives batch 1, heads 8, kvHeads 2, n 5, keys 9, headDim 64.
struct AttentionShape {
  int64_t batch, heads, kvHeads, n, keys, headDim;
};
// v is not consulted: attention() has already required it to have the shape of k.
AttentionShape attentionShape(const Tensor& q, const Tensor& k) {
  return {q.size(0), q.size(1), k.size(1), q.size(2), k.size(2), q.size(3)};
}

// The output is [batch, n, heads, headDim], not the layout of q. With positions ahead of heads, a
// caller can join the heads of a position by a view, without transposing. q, k and v need a
// contiguous last dimension.
Tensor attentionForward(const Tensor& q, const Tensor& k, const Tensor& v, double scale,
                        Tensor* lse) {
  const auto& table = kernelTable();
  const auto s = attentionShape(q, k);
  Tensor out = torch::empty({s.batch, s.n, s.heads, s.headDim}, q.options());
  // One value per query position and head, requested only when a backward pass may need it.
  if (lse) *lse = torch::empty({s.batch, s.heads, s.n}, q.options());
  const Strides4 qs = leadingStrides(q), ks = leadingStrides(k), vs = leadingStrides(v);
  table.attentionForward(q.data_ptr<float>(), qs.value, k.data_ptr<float>(), ks.value,
                         v.data_ptr<float>(), vs.value, out.data_ptr<float>(),
                         lse ? lse->data_ptr<float>() : nullptr, s.batch, s.heads, s.kvHeads,
                         s.n, s.keys, s.headDim, float(scale), kernelThreads());
  return out;
}

// Besides its inputs, the Function saves its own output and lse, so the backward kernel gets them
// as they are instead of recomputing them.
struct AttentionFunction : torch::autograd::Function<AttentionFunction> {
  static Tensor forward(AutogradContext* ctx, const Tensor& q, const Tensor& k, const Tensor& v,
                        double scale) {
    Tensor lse;
    Tensor out = attentionForward(q, k, v, scale, &lse);
    // save_for_backward must be the way to keep out: holding an output in the context directly
    // would form a reference cycle and leak the graph.
    ctx->save_for_backward({q, k, v, out, lse});
    ctx->saved_data["scale"] = scale;
    return out;
  }

  // Computes all three gradients in one kernel call, even when just one of q, k and v asked for
  // it. dout has the output's layout, with positions ahead of heads.
  static tensor_list backward(AutogradContext* ctx, tensor_list grads) {
    const auto saved = ctx->get_saved_variables();
    const Tensor &q = saved[0], &k = saved[1], &v = saved[2], &out = saved[3], &lse = saved[4];
    const Tensor dout = grads[0].to(torch::kFloat).contiguous();
    const auto s = attentionShape(q, k);
    // Fresh contiguous tensors in the logical shapes of the inputs. The kernel receives strides
    // for q, k and v but none for their gradients, so empty_like on a transposed q would give the
    // wrong layout.
    Tensor dq = torch::empty({s.batch, s.heads, s.n, s.headDim}, q.options());
    Tensor dk = torch::empty({s.batch, s.kvHeads, s.keys, s.headDim}, q.options());
    Tensor dv = torch::empty_like(dk);
    const Strides4 qs = leadingStrides(q), ks = leadingStrides(k), vs = leadingStrides(v);
    kernelTable().attentionBackward(
        dout.data_ptr<float>(), q.data_ptr<float>(), qs.value, k.data_ptr<float>(), ks.value,
        v.data_ptr<float>(), vs.value, out.data_ptr<float>(), lse.data_ptr<float>(),
        dq.data_ptr<float>(), dk.data_ptr<float>(), dv.data_ptr<float>(), s.batch, s.heads,
        s.kvHeads, s.n, s.keys, s.headDim, float(ctx->saved_data["scale"].toDouble()),
        kernelThreads());
    return {dq, dk, dv, Tensor()};
  }
};

// A tensor seen as rows x width with one row stride and a contiguous last
// dimension, without copying when its layout allows.
struct RowView {
  // Owns the copy when rowView had to make one; a data pointer taken from it is good only while
  // the view lives.
  Tensor tensor;
  // The stride is the distance in elements between row starts and may exceed the width. The first
  // half of the columns of a [5, 2048] tensor has 5 rows, width 1024 and stride 2048.
  int64_t rows, width, stride;
};
RowView rowView(const Tensor& t) {
  const int64_t width = t.size(-1), rows = width ? t.numel() / width : 0;
  // Gaps between rows are fine here, so the two halves of a fused gate/up output are read in
  // place. Inputs of other ranks take the path below, where contiguous() copies only if the layout
  // has gaps.
  if (t.dim() == 2 && t.stride(1) == 1) return {t, rows, width, t.stride(0)};
  const Tensor c = t.contiguous();
  return {c, rows, width, width};
}

// The inputs are saved in whatever layout they came, and backward builds its row views anew. A
// layout that rowView must copy is therefore copied once in each direction.
struct SwiGluFunction : torch::autograd::Function<SwiGluFunction> {
  static Tensor forward(AutogradContext* ctx, const Tensor& gate, const Tensor& up) {
    ctx->save_for_backward({gate, up});
    return swiGluForward(gate, up);
  }

  // Kept apart from forward so that swiGlu can call it without a context when no gradient is
  // recorded. Rows and width are taken from gate alone, which relies on swiGlu having compared the
  // shapes.
  static Tensor swiGluForward(const Tensor& gate, const Tensor& up) {
    const RowView g = rowView(gate), u = rowView(up);
    Tensor out = torch::empty(gate.sizes(), gate.options());
    kernelTable().swiGluForward(g.tensor.data_ptr<float>(), g.stride, u.tensor.data_ptr<float>(),
                                u.stride, out.data_ptr<float>(), g.rows, g.width, kernelThreads());
    return out;
  }

  static tensor_list backward(AutogradContext* ctx, tensor_list grads) {
    const auto saved = ctx->get_saved_variables();
    const RowView g = rowView(saved[0]), u = rowView(saved[1]);
    const Tensor dy = grads[0].to(torch::kFloat).contiguous();
    // Contiguous by construction, since the saved inputs may have row gaps and the kernel is given
    // no stride for either gradient.
    Tensor dgate = torch::empty(saved[0].sizes(), dy.options());
    Tensor dup = torch::empty(saved[1].sizes(), dy.options());
    kernelTable().swiGluBackward(dy.data_ptr<float>(), g.tensor.data_ptr<float>(), g.stride,
                                 u.tensor.data_ptr<float>(), u.stride, dgate.data_ptr<float>(),
                                 dup.data_ptr<float>(), g.rows, g.width, kernelThreads());
    return {dgate, dup};
  }
};

// Yields one loss per row and leaves any sum or mean to the caller, whose choice comes back as the
// incoming gradient. A mean over 4 rows, for instance, arrives as 0.25 for each row.
struct CrossEntropyFunction : torch::autograd::Function<CrossEntropyFunction> {
  static Tensor forward(AutogradContext* ctx, const Tensor& logits, const Tensor& targets) {
    Tensor lse;
    Tensor losses = crossEntropyForward(logits, targets, &lse);
    // lse holds one value per row from the forward kernel; the backward kernel takes it together
    // with the logits and targets.
    ctx->save_for_backward({logits, targets, lse});
    return losses;
  }

  // The target pointer is read as int64 and the ids are not tested here; crossEntropy converts
  // them and checks their range first.
  static Tensor crossEntropyForward(const Tensor& logits, const Tensor& targets, Tensor* lse) {
    const int64_t rows = logits.size(0), vocab = logits.size(1);
    Tensor losses = torch::empty({rows}, logits.options());
    if (lse) *lse = torch::empty({rows}, logits.options());
    kernelTable().crossEntropyForward(logits.data_ptr<float>(), targets.data_ptr<int64_t>(),
                                      losses.data_ptr<float>(), lse ? lse->data_ptr<float>() : nullptr,
                                      rows, vocab, kernelThreads());
    return losses;
  }

  static tensor_list backward(AutogradContext* ctx, tensor_list grads) {
    const auto saved = ctx->get_saved_variables();
    const Tensor &logits = saved[0], &targets = saved[1], &lse = saved[2];
    const Tensor dlosses = grads[0].to(torch::kFloat).contiguous();
    Tensor dlogits = torch::empty_like(logits);
    kernelTable().crossEntropyBackward(dlosses.data_ptr<float>(), logits.data_ptr<float>(),
                                       targets.data_ptr<int64_t>(), lse.data_ptr<float>(),
                                       dlogits.data_ptr<float>(), logits.size(0), logits.size(1),
                                       kernelThreads());
    // Targets are integer ids, so no gradient exists for them.
    return {dlogits, Tensor()};
  }
};

// Up to this many rows share one pass over the weights; beyond it the
// blocked matrix multiply of the BLAS library reuses data better.
constexpr int64_t kMatvecRows = 8;

bool isBf16Cpu(const Tensor& t) { return t.scalar_type() == torch::kBFloat16 && t.device().is_cpu(); }

// Products with a frozen bfloat16 weight W [out, in] for many rows: W is
// widened a slice of rows at a time into a buffer small enough to stay in
// the cache while the multiply reads it, so the float32 copy never goes to
// memory, and memory sees only the bfloat16 bytes. W is contiguous.
// Slices this large multiply as fast as the whole matrix would, and a buffer
// of 4 MiB is reused from the heap, where a whole embedding's would be mapped
// fresh and fault in every page on each call.
int64_t widenedSliceRows(int64_t in) {
  // In float32 elements: 2^20 of them take 4 MiB.
  constexpr int64_t kSliceElements = int64_t(1) << 20;
  // Rounds down to a multiple of 16 rows but returns at least 16. A width of 4096 gives 256 rows;
  // 3000 gives 349, rounded to 336; 100000 gives 10, raised to 16, so very wide weights exceed the
  // 4 MiB. The inner max guards against a width of zero.
  return std::max<int64_t>(16, kSliceElements / std::max<int64_t>(1, in) / 16 * 16);
}

// The buffer's size decides how much is read, so it must hold whole rows and begin plus its row
// count must not pass the end of the weight.
void widenRows(const Tensor& weight, int64_t begin, Tensor& buffer) {
  const int64_t in = weight.size(1);
  kernelTable().widenBf16(reinterpret_cast<const uint16_t*>(weight.data_ptr<at::BFloat16>()) + begin * in,
                          buffer.data_ptr<float>(), buffer.numel(), kernelThreads());
}

// Calls fn(begin, widened) for consecutive slices of W's rows, each widened
// into the one buffer: rows [begin, begin + widened.size(0)).
template <class F>
void forWidenedSlices(const Tensor& weight, F&& fn) {
  // With 1000 rows of width 3000 the slice is 336, and fn sees begin 0, 336 and 672 with 336, 336
  // and 328 rows.
  const int64_t out = weight.size(0), in = weight.size(1), slice = widenedSliceRows(in);
  // One allocation serves the whole loop. The next slice overwrites it, so fn must be done with
  // widened when it returns.
  Tensor buffer = torch::empty({std::min(slice, out), in}, torch::kFloat);
  for (int64_t begin = 0; begin < out; begin += slice) {
    // Cut to the rows that remain, as widenRows would otherwise read past the weight on the last
    // slice.
    Tensor widened = buffer.narrow(0, 0, std::min(slice, out - begin));
    widenRows(weight, begin, widened);
    fn(begin, widened);
  }
}

// Process-wide switch, changed through allowBf16DotProducts. Relaxed ordering suffices because no
// other data is published through it.
std::atomic<bool> dotProductsAllowed{true};

// On cores with bfloat16 dot products the kernel library multiplies the
// bfloat16 weight as it is; elsewhere it is widened a slice at a time.
bool dotProducts() {
  return dotProductsAllowed.load(std::memory_order_relaxed) && kernelTable().bf16DotProducts();
}

const uint16_t* bf16Data(const Tensor& weight) {
  return reinterpret_cast<const uint16_t*>(weight.data_ptr<at::BFloat16>());
}

// x [rows, in] -> x W^T [rows, out]
Tensor timesWeightTransposed(const Tensor& x, const Tensor& weight) {
  // Left uninitialised, and shared by both routes. If the kernel returns false, the slices below
  // cover all the columns and mm_out overwrites what is there.
  Tensor y = torch::empty({x.size(0), weight.size(0)}, x.options());
  if (dotProducts() && kernelTable().bf16TimesWeightTransposed(x.data_ptr<float>(), bf16Data(weight),
                                                               y.data_ptr<float>(), x.size(0), weight.size(1),
                                                               weight.size(0), kernelThreads()))
    return y;
  forWidenedSlices(weight, [&](int64_t begin, const Tensor& widened) {
    // A slice of rows of W yields the same range of columns of the product: rows 336 to 671 fill
    // columns 336 to 671. The part is a view, so the multiply writes straight into y.
    Tensor part = y.narrow(1, begin, widened.size(0));
    at::mm_out(part, x, widened.t());
  });
  return y;
}

// dy [rows, out] -> dy W [rows, in]
Tensor timesWeight(const Tensor& dy, const Tensor& weight) {
  // The kernel may decline by returning false. Its output tensor is then dropped, because the
  // sliced route needs one that starts at zero.
  if (dotProducts()) {
    Tensor dx = torch::empty({dy.size(0), weight.size(1)}, dy.options());
    if (kernelTable().bf16TimesWeight(dy.data_ptr<float>(), bf16Data(weight), dx.data_ptr<float>(), dy.size(0),
                                      weight.size(1), weight.size(0), kernelThreads()))
      return dx;
  }
  Tensor dx = torch::zeros({dy.size(0), weight.size(1)}, dy.options());
  forWidenedSlices(weight, [&](int64_t begin, const Tensor& widened) {
    // Each slice contributes to all columns of dx, unlike in timesWeightTransposed, so the partial
    // products are added up.
    dx.addmm_(dy.narrow(1, begin, widened.size(0)), widened);
  });
  return dx;
}

// Flattens the leading dimensions, so [2, 5, 64] becomes [10, 64]. The result may still share
// memory with t.
Tensor asRows(const Tensor& t) { return t.reshape({-1, t.size(-1)}); }

// Undoes asRows after a product changed the width: rows of [10, 256] with a like of [2, 5, 64]
// become [2, 5, 256].
Tensor withLeadingShape(const Tensor& rows, const Tensor& like) {
  std::vector<int64_t> shape(like.sizes().begin(), like.sizes().end());
  shape.back() = rows.size(1);
  return rows.view(shape);
}

// x W^T; only the gradient of x flows back, through the same slices.
struct Bf16LinearFunction : torch::autograd::Function<Bf16LinearFunction> {
  static Tensor forward(AutogradContext* ctx, const Tensor& x, const Tensor& weight) {
    // The product is linear in x, so its gradient depends on the weight alone and x need not be
    // kept.
    ctx->save_for_backward({weight});
    return withLeadingShape(timesWeightTransposed(asRows(x).contiguous(), weight), x);
  }

  static tensor_list backward(AutogradContext* ctx, tensor_list grads) {
    Tensor dx;
    // The incoming gradient has x's leading dimensions, so x's shape is recovered from it and the
    // width of the weight.
    if (ctx->needs_input_grad(0))
      dx = withLeadingShape(timesWeight(asRows(grads[0]).contiguous(), ctx->get_saved_variables()[0]), grads[0]);
    return {dx, Tensor()};
  }
};

}  // namespace

// Checks shapes, brings the data into the form the kernel reads, then runs it with or without a
// graph. The other public wrappers that return tensors follow much the same steps.
Tensor rmsNorm(const Tensor& x, const Tensor& weight, double eps) {
  check(x.dim() >= 1, "rmsNorm: input must have at least one dimension");
  check(weight.dim() == 1 && weight.size(0) == x.size(-1),
        "rmsNorm: weight of shape " + std::to_string(weight.numel()) +
            " does not match the input's last dimension " + std::to_string(x.size(-1)));
  // Recurses at most once, since the converted tensors pass this test. The conversions are
  // themselves recorded by autograd, so gradients return in the type and on the device of the
  // original inputs.
  if (!isFloatCpu(x) || !isFloatCpu(weight))
    return rmsNorm(x.to(torch::kCPU, torch::kFloat), weight.to(torch::kCPU, torch::kFloat), eps)
        .to(x.options());
  ensureLoaded();
  const Tensor xc = x.contiguous();
  const Tensor wc = weight.contiguous();
  // Tests the original inputs; any copies made above stay linked to them in the graph.
  if (!recordsGradient({&x, &weight})) return rmsNormForward(xc, wc, eps, nullptr);
  return RmsNormFunction::apply(xc, wc, eps);
}

Tensor rotary(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  check(x.dim() == 4, "rotary: input must be [batch, heads, n, headDim]");
  const int64_t n = x.size(2), headDim = x.size(3);
  check(headDim % 2 == 0, "rotary: head dimension " + std::to_string(headDim) + " is odd");
  // The tables must be cut to the positions of x beforehand. An input of [1, 8, 5, 64] needs cos
  // and sin of [5, 32], one angle for two values of a head.
  for (const Tensor* t : {&cos, &sin})
    check(t->dim() == 2 && t->size(0) == n && t->size(1) == headDim / 2,
          "rotary: cos and sin must be [" + std::to_string(n) + ", " +
              std::to_string(headDim / 2) + "] for an input of " + std::to_string(n) +
              " positions and head dimension " + std::to_string(headDim));
  if (!isFloatCpu(x))
    return rotary(x.to(torch::kCPU, torch::kFloat), cos, sin).to(x.options());
  ensureLoaded();
  // The angles are constants of the positions: no gradient flows into them.
  const Tensor c = cos.detach().to(torch::kCPU, torch::kFloat).contiguous();
  const Tensor s = sin.detach().to(torch::kCPU, torch::kFloat).contiguous();
  if (!recordsGradient({&x})) return rotaryForward(x, c, s, false);
  return RotaryFunction::apply(x, c, s);
}

Tensor attention(const Tensor& q, const Tensor& k, const Tensor& v, double scale) {
  check(q.dim() == 4 && k.dim() == 4 && v.dim() == 4,
        "attention: q, k and v must be [batch, heads, positions, headDim]");
  check(k.sizes() == v.sizes(), "attention: k and v differ in shape");
  check(q.size(0) == k.size(0) && q.size(3) == k.size(3),
        "attention: q and k differ in batch or head dimension");
  // Query heads are shared out evenly: 8 over 2 key/value heads is 4 each, while 8 over 3 is
  // refused. The first test keeps the remainder from dividing by zero.
  check(k.size(1) > 0 && q.size(1) % k.size(1) == 0,
        "attention: " + std::to_string(q.size(1)) + " query heads cannot share " +
            std::to_string(k.size(1)) + " key/value heads");
  // Cached positions make k longer than q, as with 1 query against 9 keys; the reverse is refused.
  check(k.size(2) >= q.size(2), "attention: fewer keys (" + std::to_string(k.size(2)) +
                                    ") than queries (" + std::to_string(q.size(2)) + ")");
  if (!isFloatCpu(q) || !isFloatCpu(k) || !isFloatCpu(v)) {
    auto f = [](const Tensor& t) { return t.to(torch::kCPU, torch::kFloat); };
    return attention(f(q), f(k), f(v), scale).to(q.options());
  }
  ensureLoaded();
  // Any copy made here is recorded by autograd, so gradients still reach the caller's tensors.
  const Tensor qs = lastDimContiguous(q), ks = lastDimContiguous(k), vs = lastDimContiguous(v);
  if (!recordsGradient({&q, &k, &v})) return attentionForward(qs, ks, vs, scale, nullptr);
  return AttentionFunction::apply(qs, ks, vs, scale);
}

Tensor swiGlu(const Tensor& gate, const Tensor& up) {
  check(gate.sizes() == up.sizes() && gate.dim() >= 1, "swiGlu: gate and up differ in shape");
  if (!isFloatCpu(gate) || !isFloatCpu(up))
    return swiGlu(gate.to(torch::kCPU, torch::kFloat), up.to(torch::kCPU, torch::kFloat)).to(gate.options());
  ensureLoaded();
  // The inputs go in without being made contiguous, because rowView deals with their layout.
  if (!recordsGradient({&gate, &up})) return SwiGluFunction::swiGluForward(gate, up);
  return SwiGluFunction::apply(gate, up);
}

Tensor crossEntropy(const Tensor& logits, const Tensor& targets) {
  check(logits.dim() == 2 && targets.dim() == 1 && targets.size(0) == logits.size(0),
        "crossEntropy: logits must be [rows, vocab] and targets [rows]");
  check(!targets.is_floating_point() && !targets.is_complex(), "crossEntropy: targets must be integer ids");
  const Tensor ids = targets.to(torch::kCPU, torch::kLong).contiguous();
  const int64_t vocab = logits.size(1);
  // min() and max() throw on an empty tensor, so zero rows skip the range test.
  if (ids.numel() > 0) {
    const int64_t low = ids.min().item<int64_t>(), high = ids.max().item<int64_t>();
    // The kernel gets the ids as a raw pointer beside the logits, so the range is settled here.
    // Negative markers for ignored positions, such as the tensor library's usual -100, are refused
    // too; drop those rows before calling. If both ends are out of range, the message names the
    // low one.
    check(low >= 0 && high < vocab, "crossEntropy: target id " + std::to_string(low < 0 ? low : high) +
                                        " is outside the vocabulary of " + std::to_string(vocab));
  }
  if (!isFloatCpu(logits))
    return crossEntropy(logits.to(torch::kCPU, torch::kFloat), ids).to(logits.options());
  ensureLoaded();
  const Tensor lc = logits.contiguous();
  if (!recordsGradient({&logits})) return CrossEntropyFunction::crossEntropyForward(lc, ids, nullptr);
  return CrossEntropyFunction::apply(lc, ids);
}

namespace {

// The kernel library's few-row product for x [..., in] and weight [out, in]:
// call(x, bias, y, rows, in, out) on contiguous float32 data.
template <class Call>
Tensor fewRowsProduct(const Tensor& x, const Tensor& weight, const Tensor& bias, Call&& call) {
  const int64_t in = weight.size(1), out = weight.size(0);
  const Tensor xc = x.contiguous();
  // An undefined tensor has no layout to ask for, so it is passed on as it is and becomes a null
  // pointer below.
  const Tensor bc = bias.defined() ? bias.contiguous() : bias;
  std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end());
  shape.back() = out;
  Tensor y = torch::empty(shape, x.options());
  call(xc.data_ptr<float>(), bc.defined() ? bc.data_ptr<float>() : nullptr, y.data_ptr<float>(),
       in ? xc.numel() / in : 0, in, out);
  return y;
}

// weight: contiguous bfloat16; bias float32 or undefined.
Tensor bf16Linear(const Tensor& x, const Tensor& weight, const Tensor& bias) {
  ensureLoaded();
  // The weight is left out because linear() sends only weights here that require no gradient.
  const bool gradient = recordsGradient({&x, &bias});
  // All leading dimensions count as rows: an x of [1, 5, 2048] has 5 and takes the direct kernel,
  // while [2, 5, 2048] has 10 and goes through timesWeightTransposed.
  const bool fewRows = x.numel() / std::max<int64_t>(1, x.size(-1)) <= kMatvecRows;
  if (gradient || !fewRows) {
    const Tensor y = gradient ? Bf16LinearFunction::apply(x, weight)
                              : withLeadingShape(timesWeightTransposed(asRows(x).contiguous(), weight), x);
    // Added outside the Function, so autograd works out the bias's gradient by itself and
    // Bf16LinearFunction can ignore it.
    return bias.defined() ? y + bias : y;
  }
  const auto* w = reinterpret_cast<const uint16_t*>(weight.data_ptr<at::BFloat16>());
  return fewRowsProduct(x, weight, bias, [&](const float* xs, const float* b, float* y, int64_t rows, int64_t in,
                                             int64_t out) {
    kernelTable().linearForwardBf16(xs, w, b, y, rows, in, out, kernelThreads());
  });
}

}  // namespace

bool bf16DotProducts() {
  ensureLoaded();
  return dotProducts();
}

// Returns the previous setting, so a caller can restore it afterwards. It affects all threads of
// the process.
bool allowBf16DotProducts(bool allowed) { return dotProductsAllowed.exchange(allowed); }

Tensor linear(const Tensor& x, const Tensor& weight, const Tensor& bias) {
  // A bfloat16 weight that requires a gradient does not qualify, since Bf16LinearFunction returns
  // none for it; it ends up in torch::linear.
  if (isBf16Cpu(weight) && !weight.requires_grad() && isFloatCpu(x) && x.dim() >= 1 && weight.dim() == 2) {
    check(x.size(-1) == weight.size(1), "linear: input width " + std::to_string(x.size(-1)) +
                                            " does not match the weight's " + std::to_string(weight.size(1)));
    check(!bias.defined() || (bias.dim() == 1 && bias.size(0) == weight.size(0)),
          "linear: bias does not match the weight's " + std::to_string(weight.size(0)) + " outputs");
    // The weight's rows are addressed by pointer arithmetic, hence the contiguous layout; the
    // kernels take the bias as float32.
    return bf16Linear(x, weight.contiguous(), bias.defined() ? bias.to(torch::kFloat) : bias);
  }
  // The kernel is a shortcut for small float32 products without gradients. Mismatched shapes also
  // make this false, so torch::linear reports them with its own error.
  const bool kernelFits = x.dim() >= 1 && weight.dim() == 2 && x.size(-1) == weight.size(1) &&
                          isFloatCpu(x) && isFloatCpu(weight) && weight.is_contiguous() &&
                          (!bias.defined() || (isFloatCpu(bias) && bias.dim() == 1 &&
                                               bias.size(0) == weight.size(0))) &&
                          x.numel() / std::max<int64_t>(1, x.size(-1)) <= kMatvecRows &&
                          !recordsGradient({&x, &weight, &bias});
  if (!kernelFits) return torch::linear(x, weight, bias);
  const float* w = weight.data_ptr<float>();
  return fewRowsProduct(x, weight, bias, [&](const float* xs, const float* b, float* y, int64_t rows, int64_t in,
                                             int64_t out) {
    kernelTable().linearForward(xs, w, b, y, rows, in, out, kernelThreads());
  });
}

void adamStep(const Tensor& p, const Tensor& g, const Tensor& m, const Tensor& v, double lr, double beta1,
              double beta2, double eps) {
  // These three are updated in place through their pointers, so a wrong layout or type is an
  // error: converting would update a temporary copy and leave the caller's tensor as it was.
  for (const Tensor* t : {&p, &m, &v})
    check(isFloatCpu(*t) && t->is_contiguous() && t->sizes() == p.sizes(),
          "adamStep: parameter and moments must be contiguous float32 of one shape");
  check(g.sizes() == p.sizes(), "adamStep: the gradient's shape differs from the parameter's");
  ensureLoaded();
  // The gradient is only read, so a converted copy does no harm here.
  const Tensor gc = g.to(torch::kFloat).contiguous();
  kernelTable().adamStep(p.data_ptr<float>(), gc.data_ptr<float>(), m.data_ptr<float>(), v.data_ptr<float>(),
                         p.numel(), lr, beta1, beta2, eps, kernelThreads());
  // Written behind the tensor library's back: a graph that saved the old
  // values must see that they changed.
  for (const Tensor* t : {&p, &m, &v}) t->unsafeGetTensorImpl()->bump_version();
}

// Attention for a single new position against the cache, without recording any gradient. The
// vectors are matched by their number of values and not by shape, which lets decodeStep pass flat
// views of its fused q/k/v buffer. The result goes into the caller's out, so no tensor is
// allocated per step.
void attentionStep(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& cos, const Tensor& sin,
                   const Tensor& keyCache, const Tensor& valueCache, int64_t position, double scale,
                   const Tensor& out) {
  // Called once per layer and token: the messages are only put together for a
  // call that fails.
  auto fail = [](const std::string& what) { throw std::invalid_argument("attentionStep: " + what); };
  for (const Tensor* t : {&q, &k, &v, &cos, &sin, &keyCache, &valueCache, &out})
    if (!isFloatCpu(*t) || !t->is_contiguous()) fail("every tensor must be contiguous float32");
  if (keyCache.dim() != 4 || keyCache.size(0) != 1 || keyCache.sizes() != valueCache.sizes())
    fail("the key and value caches must be [1, kvHeads, capacity, headDim] alike");
  const int64_t kvHeads = keyCache.size(1), capacity = keyCache.size(2), headDim = keyCache.size(3);
  if (headDim % 2 != 0) fail("head dimension " + std::to_string(headDim) + " is odd");
  // The number of query heads is not passed but derived: 512 query values with a head dimension of
  // 64 make 8 heads, which 2 key/value heads can share. The first test comes before the divisions
  // so that a zero head dimension cannot reach them.
  if (headDim <= 0 || q.numel() % headDim != 0 || q.numel() / headDim % kvHeads != 0)
    fail(std::to_string(q.numel()) + " query values are no whole number of heads for " + std::to_string(kvHeads) +
         " key/value heads of " + std::to_string(headDim));
  if (k.numel() != kvHeads * headDim || v.numel() != kvHeads * headDim)
    fail("k and v must hold " + std::to_string(kvHeads * headDim) + " values");
  // One row of each rotary table, the one for this position: 32 values for a head dimension of 64.
  if (cos.numel() != headDim / 2 || sin.numel() != headDim / 2)
    fail("cos and sin must hold " + std::to_string(headDim / 2) + " values");
  if (out.numel() != q.numel()) fail("out must hold as many values as q");
  // Positions count from 0, so the last valid one is capacity - 1. decodeStep grows the cache to
  // position + 1 before it calls this.
  if (position < 0 || position >= capacity)
    fail("position " + std::to_string(position) + " is outside the cache of " + std::to_string(capacity));
  ensureLoaded();
  // capacity * headDim is the distance in elements between the cache blocks of neighbouring
  // key/value heads, for example 256 * 64 = 16384. It depends on the capacity, not on the
  // positions filled so far, so it changes when the cache grows.
  kernelTable().attentionStep(q.data_ptr<float>(), k.data_ptr<float>(), v.data_ptr<float>(), cos.data_ptr<float>(),
                              sin.data_ptr<float>(), keyCache.data_ptr<float>(), valueCache.data_ptr<float>(),
                              capacity * headDim, position, out.data_ptr<float>(), q.numel() / headDim, kvHeads,
                              headDim, float(scale), kernelThreads());
}

}  // namespace lm::kernels
