/*
 * Validates the operands of a float8 linear product before a kernel touches them, throwing at the
 * first rule that is broken. The ranks of input and weight come first because later rules index
 * their sizes, then feature counts, dtypes, bias and scales. Size rules are built as symbolic
 * booleans and settled in TORCH_SYM_CHECK, so traced sizes pass through the same code as concrete
 * ones. An absent bias or scale passes.
 */
#include "common/scaled_linear_operands.h"

#include <c10/core/SymBool.h>
#include <c10/util/Exception.h>

#include <utility>

#include "common/operand_checks.h"

namespace zolvane::utils {

namespace {

bool isProductFloat8(c10::ScalarType t) { return t == at::kFloat8_e4m3fn || t == at::kFloat8_e5m2; }

// What a bias can be added in: the product accumulates in float32, which no
// float8 bias promotes with.
bool isBiasType(c10::ScalarType t) { return t == at::kFloat || t == at::kBFloat16 || t == at::kHalf; }

// What the product can be delivered in.
bool isProductResultType(c10::ScalarType t) { return isBiasType(t) || isProductFloat8(t); }

// An optional that holds an undefined tensor counts as absent, so both ways of passing nothing act
// alike.
bool given(const std::optional<at::Tensor>& t) { return t.has_value() && t->defined(); }

// An absent scale stands for the value 1.
c10::SymBool oneValue(const std::optional<at::Tensor>& scale) {
  return given(scale) ? scale->sym_numel().sym_eq(1) : c10::SymBool(true);
}

c10::SymBool hasSizes(const at::Tensor& t, const c10::SymInt& rows, const c10::SymInt& columns) {
  // A rank other than 2 is answered before sizes are read, as `sym_size(1)` would throw on a 1-D
  // tensor.
  if (t.dim() != 2) return c10::SymBool(false);
  return t.sym_size(0).sym_eq(rows).sym_and(t.sym_size(1).sym_eq(columns));
}

}  // namespace

void check_scaled_linear_operands(const char* op, const at::Tensor& input, const at::Tensor& weight,
                                  const std::optional<at::Tensor>& bias, std::optional<c10::ScalarType> out_dtype,
                                  const std::optional<at::Tensor>& scale_a, const std::optional<at::Tensor>& scale_b,
                                  const std::optional<at::Tensor>& scale_result, ScaleForms scale_forms) {
  TORCH_CHECK(input.dim() >= 1, op, ": linear operands need at least one dimension, got an input of shape ",
              input.sym_sizes());
  TORCH_CHECK(weight.dim() == 2, op, ": expected a 2-D weight (out features, in features), got shape ",
              weight.sym_sizes());
  TORCH_SYM_CHECK(input.sym_size(-1).sym_eq(weight.sym_size(1)), op,
                  ": expected the input's last size to equal the weight's in features, got input of shape ",
                  input.sym_sizes(), " and weight of shape ", weight.sym_sizes());
  // PyTorch's CPU product leaves its result unwritten when there is nothing to sum.
  TORCH_SYM_CHECK(weight.sym_size(1).sym_ne(0), op, ": expected at least one in feature, got weight of shape ",
                  weight.sym_sizes());
  TORCH_CHECK_NOT_IMPLEMENTED(isProductFloat8(input.scalar_type()) && isProductFloat8(weight.scalar_type()), op,
                              ": expected Float8_e4m3fn or Float8_e5m2 input and weight, got ", input.scalar_type(),
                              " and ", weight.scalar_type());
  // The message may dereference `out_dtype` because its arguments are evaluated on failure, which
  // an absent dtype cannot cause.
  TORCH_CHECK_NOT_IMPLEMENTED(!out_dtype.has_value() || isProductResultType(*out_dtype), op,
                              ": expected out_dtype Float, BFloat16, Half, Float8_e4m3fn or Float8_e5m2, got ",
                              *out_dtype);
  const c10::SymInt& out_features = weight.sym_size(0);
  if (given(bias)) {
    TORCH_CHECK_NOT_IMPLEMENTED(isBiasType(bias->scalar_type()), op,
                                ": expected a bias of dtype Float, BFloat16 or Half, got ", bias->scalar_type());
    // The last size is tested besides the count: with 8 out features, (8) and (1, 8) pass, while
    // (8, 1) holds 8 values but ends in 1 and is refused. A 0-D bias has no last size and fits
    // just one out feature.
    const c10::SymBool along_last = bias->dim() == 0 ? out_features.sym_eq(1) : bias->sym_size(-1).sym_eq(out_features);
    TORCH_SYM_CHECK(bias->sym_numel().sym_eq(out_features).sym_and(along_last), op, ": expected a bias of ",
                    out_features, " values along its last dimension (one per out feature), got shape ",
                    bias->sym_sizes());
  }
  // PyTorch's scaled product takes scales of up to two dimensions (its CPU
  // product transposes them).
  for (const auto& [scale, name] : {std::pair{&scale_a, "scale_a"}, std::pair{&scale_b, "scale_b"},
                                    std::pair{&scale_result, "scale_result"}}) {
    TORCH_CHECK(!given(*scale) || (*scale)->dim() <= 2, op, ": expected a ", name,
                " of at most 2 dimensions, got shape ", (*scale)->sym_sizes());
  }
  // An absent scale counts as one value here, while the row-wise form below needs both tensors.
  c10::SymBool scales_fit = oneValue(scale_a).sym_and(oneValue(scale_b));
  if (scale_forms == ScaleForms::TensorOrRowWise && given(scale_a) && given(scale_b)) {
    // With 6 input rows and 8 out features this accepts (6, 1) with (1, 8). A one-value `scale_a`
    // of shape (1) beside a (1, 8) `scale_b` satisfies neither form.
    const c10::SymBool rowwise = hasSizes(*scale_a, matrix_rows(input), 1).sym_and(hasSizes(*scale_b, 1, out_features));
    scales_fit = scales_fit.sym_or(rowwise);
  }
  // Used in the failure messages, where an absent scale must print as a word instead of being
  // dereferenced.
  const auto shape_of = [](const std::optional<at::Tensor>& scale) {
    return given(scale) ? c10::str(scale->sym_sizes()) : std::string("none");
  };
  TORCH_SYM_CHECK(scales_fit, op,
                  scale_forms == ScaleForms::TensorOrRowWise
                      ? ": expected scale_a and scale_b of one value each, or of shapes (rows, 1) and (1, out "
                        "features), got shapes "
                      : ": expected scale_a and scale_b of one value each, got shapes ",
                  shape_of(scale_a), " and ", shape_of(scale_b));
  TORCH_SYM_CHECK(oneValue(scale_result), op, ": expected a scale_result of one value, got shape ",
                  shape_of(scale_result));
}

}  // namespace zolvane::utils
