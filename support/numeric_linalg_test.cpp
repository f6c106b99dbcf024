// Thin SVD against np.linalg.svd(A, full_matrices=False); the reference values
// were computed once with Debian's python3-numpy 1.24 (LAPACK dgesdd), so the
// signs of the singular vectors, which plane fits depend on, are NumPy's.
#include <gtest/gtest.h>

#include <limits>

#include "support/numeric.hpp"

namespace nm = lv::numeric;

// Compares values and signs with NumPy's reference numbers, because plane fits rely on the signs
// of the singular vectors. Only u's first column is compared element by element, and the last
// check rebuilds A from the three factors.
TEST(SvdThin, MatchesNumPyIncludingSigns) {
  Eigen::MatrixXd A(5, 3);
  A << 1, 2, 3, 4, 5, 6.5, 7, 8.5, 9, -1, 0.25, 2, 3, -2, 1;
  const nm::Svd r = nm::svd_thin(A);
  ASSERT_EQ(r.u.rows(), 5);
  ASSERT_EQ(r.u.cols(), 3);
  ASSERT_EQ(r.vt.rows(), 3);
  const double s[] = {17.31439857884244, 3.7419067779006703, 2.1845446936329096};
  const double vt[3][3] = {{-0.4712992079667981, -0.5734474432238102, -0.6701008031855682},
                           {-0.7857157852405927, 0.6181359285840198, 0.023636383338633382},
                           {-0.40065915862941154, -0.537648587511998, 0.741893681704276}};
  const double u0[] = {-0.20956526369937034, -0.5260413307004602, -0.8203753013516292,
                       -0.05846372627965496, -0.054122788982312486};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(r.s(i), s[i], 1e-13);
    // Vector entries must agree within 1e-14, and the singular values, which reach about 17,
    // within 1e-13.
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(r.vt(i, j), vt[i][j], 1e-14) << i << "," << j;
  }
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(r.u(i, 0), u0[i], 1e-14);
  EXPECT_TRUE((r.u * r.s.asDiagonal() * r.vt).isApprox(A, 1e-13));
}

TEST(SvdThin, WideEmptyAndNonFinite) {
  Eigen::MatrixXd wide(2, 4);
  wide << 1, 0, 2, 0, 0, 3, 0, 4;
  // The two rows of wide are orthogonal with norms sqrt(5) and 5, so the largest singular value is
  // 5. k = 2 makes Vt 2 x 4.
  const nm::Svd r = nm::svd_thin(wide);
  EXPECT_EQ(r.vt.rows(), 2);
  EXPECT_EQ(r.vt.cols(), 4);
  EXPECT_NEAR(r.s(0), 5.0, 1e-12);
  // A 0x3 matrix gives k = 0 and no singular values.
  EXPECT_EQ(nm::svd_thin(Eigen::MatrixXd(0, 3)).s.size(), 0);
  Eigen::MatrixXd bad = Eigen::MatrixXd::Ones(3, 3);
  bad(1, 1) = std::numeric_limits<double>::quiet_NaN();
  // One NaN is enough for svd_thin to refuse the matrix before LAPACK sees it.
  EXPECT_THROW(nm::svd_thin(bad), std::invalid_argument);
}
