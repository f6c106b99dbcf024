// Least squares through LAPACK's dgelsd, the driver NumPy and SciPy call, so
// that solutions (and everything fitted from them) match theirs bit for bit.
#include <cmath>
#include <limits>
#include <string>

#include "support/numeric.hpp"

extern "C" void dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda,
                        double* b, const int* ldb, double* s, const double* rcond, int* rank,
                        double* work, const int* lwork, int* iwork, int* info);
extern "C" void dgesdd_(const char* jobz, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt,
                        double* work, const int* lwork, int* iwork, int* info);

namespace lv::numeric {

namespace {

// Rejects any size above a quarter of INT_MAX (536870911) before the narrowing cast, so 536870911
// rows pass and 536870912 throw.
int checked_int(Eigen::Index v, const char* what) {
  if (v > std::numeric_limits<int>::max() / 4) {
    throw std::invalid_argument(std::string("lstsq: ") + what + " too large for LAPACK");
  }
  return static_cast<int>(v);
}

// Solves min ||A X - B|| for every column of B at once with LAPACK's SVD-based driver. A and B are
// copied because dgelsd overwrites both. Singular values at or below rcond times the largest one
// count as zero, and a negative rcond makes LAPACK use machine precision.
Eigen::MatrixXd gelsd(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B, double rcond) {
  if (A.rows() != B.rows()) {
    throw std::invalid_argument("lstsq: Incompatible dimensions (A has " +
                                std::to_string(A.rows()) + " rows, b has " +
                                std::to_string(B.rows()) + ")");
  }
  // LAPACK's SVD can loop forever on a NaN in A (NumPy then hangs); refuse it.
  if (!A.allFinite()) {
    throw std::invalid_argument("lstsq: the matrix holds NaN or infinity");
  }
  int m = checked_int(A.rows(), "rows");
  int n = checked_int(A.cols(), "columns");
  int nrhs = checked_int(B.cols(), "right-hand sides");
  // X is n x nrhs whatever m is, and an empty dimension sends it back as it stands: A 0x3 with B
  // 0x2 gives a 3x2 zero matrix.
  Eigen::MatrixXd X = Eigen::MatrixXd::Zero(n, nrhs);
  if (m == 0 || n == 0 || nrhs == 0) return X;  // NumPy: zeros
  int lda = std::max(1, m);
  // B's buffer needs max(m, n) rows because dgelsd writes the n-row solution back into it. For a
  // wide A (m = 2, n = 5) that is longer than the 2 input rows, and the extra rows start at zero.
  int ldb = std::max(1, std::max(m, n));
  Eigen::MatrixXd a = A;  // column-major: Fortran order
  Eigen::MatrixXd b = Eigen::MatrixXd::Zero(ldb, nrhs);
  b.topRows(m) = B;
  Eigen::VectorXd s(std::min(m, n));
  int rank = 0;
  int info = 0;
  double work_query = 0;
  int iwork_query = 0;
  // lwork = -1 makes this first call a workspace query only: dgelsd stores the optimal work size
  // in work_query and the integer workspace size in iwork_query.
  int lwork = -1;
  dgelsd_(&m, &n, &nrhs, a.data(), &lda, b.data(), &ldb, s.data(), &rcond, &rank, &work_query,
          &lwork, &iwork_query, &info);
  if (info != 0) throw std::runtime_error("lstsq: LAPACK workspace query failed");
  // Sizes come back as a double and are truncated to int. Both buffers get at least one element,
  // so .data() points at storage even when the reply is zero.
  lwork = static_cast<int>(work_query);
  std::vector<double> work(static_cast<size_t>(std::max(1, lwork)));
  std::vector<int> iwork(static_cast<size_t>(std::max(1, iwork_query)));
  dgelsd_(&m, &n, &nrhs, a.data(), &lda, b.data(), &ldb, s.data(), &rcond, &rank, work.data(),
          &lwork, iwork.data(), &info);
  // info > 0 means the SVD inside dgelsd did not converge, and info < 0 marks an illegal argument.
  if (info > 0) throw std::runtime_error("SVD did not converge in Linear Least Squares");
  if (info < 0) throw std::runtime_error("lstsq: LAPACK argument error");
  // Only the first n rows hold the solution; for m > n the rows below carry residual information
  // and are dropped.
  X = b.topRows(n);
  return X;
}

}  // namespace

// The explicit cutoff goes straight to dgelsd.
Eigen::MatrixXd lstsq(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B, double rcond) {
  return gelsd(A, B, rcond);
}

// The default cutoff is eps * max(rows, cols), relative to the largest singular value: a 100x3 A
// gives 100 * 2.22e-16, about 2.22e-14.
Eigen::MatrixXd lstsq(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
  double rcond =
      std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(A.rows(), A.cols()));
  return gelsd(A, B, rcond);
}

// A single right-hand side becomes a one-column matrix, and the one solution column is returned.
Eigen::VectorXd lstsq(const Eigen::MatrixXd& A, const Eigen::VectorXd& b) {
  Eigen::MatrixXd B = b;
  Eigen::MatrixXd X = lstsq(A, B);
  return X.col(0);
}

// Least-squares polynomial fit that returns deg + 1 coefficients, highest power first, the order
// polyval reads. The matrix is built and scaled one element at a time, so every rounding happens
// in a fixed order.
Eigen::VectorXd polyfit(std::span<const double> x, std::span<const double> y, int deg) {
  if (deg < 0) throw std::invalid_argument("polyfit: expected deg >= 0");
  if (x.empty()) throw std::invalid_argument("polyfit: expected non-empty vector for x");
  if (x.size() != y.size()) {
    throw std::invalid_argument("polyfit: expected x and y to have same length");
  }
  auto m = static_cast<Eigen::Index>(x.size());
  Eigen::Index order = deg + 1;
  // np.vander: descending powers by repeated multiplication
  Eigen::MatrixXd lhs(m, order);
  for (Eigen::Index r = 0; r < m; ++r) {
    // Adding 0.0 turns -0.0 into +0.0 and leaves every other value as it is.
    double xv = x[static_cast<size_t>(r)] + 0.0;
    // For deg = 2 and x = 3 the row is [9, 3, 1]: the last column is 1, the next is x, and each
    // column further left is its right neighbour times x.
    lhs(r, order - 1) = 1.0;
    if (order > 1) lhs(r, order - 2) = xv;
    for (Eigen::Index c = order - 3; c >= 0; --c) lhs(r, c) = lhs(r, c + 1) * xv;
  }
  // column scaling: sqrt of the row-by-row sum of squares
  Eigen::VectorXd scale(order);
  // Each column is divided by its Euclidean norm before the solve. If a column is all zero (every
  // x equal to 0 with deg >= 1), its norm is 0, the division yields NaN and gelsd throws
  // invalid_argument.
  for (Eigen::Index c = 0; c < order; ++c) {
    double acc = 0.0;
    for (Eigen::Index r = 0; r < m; ++r) acc = acc + lhs(r, c) * lhs(r, c);
    scale(c) = std::sqrt(acc);
  }
  for (Eigen::Index c = 0; c < order; ++c) {
    for (Eigen::Index r = 0; r < m; ++r) lhs(r, c) = lhs(r, c) / scale(c);
  }
  Eigen::MatrixXd rhs(m, 1);
  // y gets the same -0.0 to +0.0 step as x.
  for (Eigen::Index r = 0; r < m; ++r) rhs(r, 0) = y[static_cast<size_t>(r)] + 0.0;
  // This cutoff depends only on the number of points: 10 points give about 2.22e-15.
  double rcond = static_cast<double>(m) * std::numeric_limits<double>::epsilon();
  Eigen::MatrixXd c = gelsd(lhs, rhs, rcond);
  Eigen::VectorXd out(order);
  // Undoes the column scaling: the solve found coefficients for the scaled columns, so each one is
  // divided by the same norm.
  for (Eigen::Index k = 0; k < order; ++k) out(k) = c(k, 0) / scale(k);
  return out;
}

// Horner's rule with p(0) as the highest power. p = [2, -1, 3] at x = 2 gives (2 * 2 - 1) * 2 + 3
// = 9, and an empty p gives 0.
double polyval(const Eigen::VectorXd& p, double x) {
  double y = 0.0;
  for (Eigen::Index k = 0; k < p.size(); ++k) y = y * x + p(k);
  return y;
}

// Thin SVD A = U diag(s) Vt with k = min(m, n): U is m x k, s holds k values in descending order
// and Vt is k x n. dgesdd_ writes all three straight into the result, because Eigen stores
// column-major as Fortran does. A 0x3 input returns the zero-sized shapes without any LAPACK call.
Svd svd_thin(const Eigen::MatrixXd& A) {
  if (!A.allFinite()) throw std::invalid_argument("svd: the matrix holds NaN or infinity");
  int m = checked_int(A.rows(), "rows");
  int n = checked_int(A.cols(), "columns");
  const int k = std::min(m, n);
  Svd out{Eigen::MatrixXd::Zero(m, k), Eigen::VectorXd::Zero(k), Eigen::MatrixXd::Zero(k, n)};
  if (k == 0) return out;
  Eigen::MatrixXd a = A;  // column-major: Fortran order
  // 'S' asks for only the first k columns of U and the first k rows of Vt, which matches the
  // buffers allocated above.
  const char jobz = 'S';
  int lda = std::max(1, m), ldu = std::max(1, m), ldvt = std::max(1, k);
  int info = 0, lwork = -1;
  double work_query = 0;
  // dgesdd_ takes 8 * min(m, n) integers of workspace; this size is fixed, so it is allocated
  // before the query rather than taken from it.
  std::vector<int> iwork(static_cast<size_t>(8 * k));
  dgesdd_(&jobz, &m, &n, a.data(), &lda, out.s.data(), out.u.data(), &ldu, out.vt.data(), &ldvt,
          &work_query, &lwork, iwork.data(), &info);
  if (info != 0) throw std::runtime_error("svd: LAPACK workspace query failed");
  lwork = static_cast<int>(work_query);
  std::vector<double> work(static_cast<size_t>(std::max(1, lwork)));
  dgesdd_(&jobz, &m, &n, a.data(), &lda, out.s.data(), out.u.data(), &ldu, out.vt.data(), &ldvt,
          work.data(), &lwork, iwork.data(), &info);
  if (info > 0) throw std::runtime_error("SVD did not converge");
  if (info < 0) throw std::runtime_error("svd: LAPACK argument error");
  return out;
}

}  // namespace lv::numeric
