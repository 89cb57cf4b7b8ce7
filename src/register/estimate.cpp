// The robust estimate: every match proposes the similarity its own two
// frames imply, random triples (similarity) and quadruples (affine) propose
// more, each proposal is scored by its truncated squared residuals (MSAC),
// and every new best is refitted on its inliers until they settle (locally
// optimised RANSAC).

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "quorvex/register.h"
#include "register/estimate.h"

namespace quorvex {

namespace {

using Transform = Eigen::Matrix<double, 3, 4>;  // [linear | shift]

// Refits per new best at most.
constexpr int REFITS = 10;
// A linear part is degenerate beyond this stretch or shrink.
constexpr double STRETCH_LIMIT = 4.0;
// An affine fit needs its points spread in 3-D: the smallest spread
// (singular value of the centred points) at least this share of the largest.
constexpr double SPREAD_LIMIT = 0.05;

struct Problem {
    std::vector<Eigen::Vector3d> p;  // fixed points
    std::vector<Eigen::Vector3d> q;  // moving points
    std::vector<double> limit2;      // squared inlier distance per match
    std::vector<double> proposals;   // per match: the frame similarity's 12 values
};

double cost(const Problem& pr, const Transform& t, std::vector<int>* inliers)
{
    double c = 0;
    if (inliers != nullptr) inliers->clear();
    for (std::size_t i = 0; i < pr.p.size(); ++i) {
        const double r2 = (t.leftCols<3>() * pr.p[i] + t.col(3) - pr.q[i]).squaredNorm();
        if (r2 < pr.limit2[i]) {
            c += r2 / pr.limit2[i];
            if (inliers != nullptr) inliers->push_back(static_cast<int>(i));
        } else {
            c += 1.0;
        }
    }
    return c;
}

bool spread_in_3d(const Problem& pr, const std::vector<int>& idx)
{
    if (idx.size() < 4) return false;
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (int i : idx) mean += pr.p[static_cast<std::size_t>(i)];
    mean /= static_cast<double>(idx.size());
    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    for (int i : idx) {
        const Eigen::Vector3d d = pr.p[static_cast<std::size_t>(i)] - mean;
        cov += d * d.transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> e(cov);
    const Eigen::Vector3d v = e.eigenvalues();
    return v[2] > 0 && std::sqrt(std::max(v[0], 0.0) / v[2]) >= SPREAD_LIMIT;
}

// Least-squares fit of `model` to the matches `idx`. Returns false when the
// points cannot determine it.
bool fit(const Problem& pr, const std::vector<int>& idx, Model model, Transform& t)
{
    const auto n = static_cast<Eigen::Index>(idx.size());
    if (model == Model::affine) {
        if (n < 4 || !spread_in_3d(pr, idx)) return false;
        Eigen::MatrixXd a(n, 4);
        Eigen::MatrixXd b(n, 3);
        for (Eigen::Index r = 0; r < n; ++r) {
            const auto i = static_cast<std::size_t>(idx[static_cast<std::size_t>(r)]);
            a.row(r) << pr.p[i].transpose(), 1.0;
            b.row(r) = pr.q[i].transpose();
        }
        const Eigen::MatrixXd x = a.colPivHouseholderQr().solve(b);  // 4 x 3
        t.leftCols<3>() = x.topRows<3>().transpose();
        t.col(3) = x.row(3).transpose();
        return t.allFinite();
    }
    if (n < 3) return false;
    Eigen::Matrix3Xd src(3, n), dst(3, n);
    for (Eigen::Index r = 0; r < n; ++r) {
        const auto i = static_cast<std::size_t>(idx[static_cast<std::size_t>(r)]);
        src.col(r) = pr.p[i];
        dst.col(r) = pr.q[i];
    }
    const Eigen::Matrix4d u = Eigen::umeyama(src, dst, model == Model::similarity);
    t = u.topRows<3>();
    return t.allFinite();
}

bool plausible(const Transform& t)
{
    if (!t.allFinite()) return false;
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(t.leftCols<3>());
    const Eigen::Vector3d s = svd.singularValues();
    return t.leftCols<3>().determinant() > 0 && s[0] <= STRETCH_LIMIT && s[2] >= 1.0 / STRETCH_LIMIT;
}

// Inliers of t refitted with `model` until they stop changing; affine
// models start from a similarity fit, so a few inliers cannot skew them.
double optimise_locally(const Problem& pr, Model model, Transform& t, std::vector<int>& inliers)
{
    double best = cost(pr, t, &inliers);
    for (int round = 0; round < REFITS; ++round) {
        Transform next;
        const Model m = (model == Model::affine && (round == 0 || inliers.size() < 12)) ? Model::similarity : model;
        if (!fit(pr, inliers, m, next) || !plausible(next)) break;
        std::vector<int> next_inliers;
        const double c = cost(pr, next, &next_inliers);
        if (c > best && m == model) break;
        const bool same = next_inliers == inliers;
        t = next;
        best = c;
        inliers.swap(next_inliers);
        if (same && m == model) break;
    }
    return best;
}

}  // namespace

int model_from_name(const std::string& name, Model& model)
{
    if (name == "rigid") model = Model::rigid;
    else if (name == "similarity") model = Model::similarity;
    else if (name == "affine") model = Model::affine;
    else return 0;
    return 1;
}

Estimate estimate_transform(const DescriptorSet& fixed, const DescriptorSet& moving, const std::vector<Match>& matches,
                            const EstimateOptions& options)
{
    const int min_inliers = std::max(options.min_inliers, 4);
    if (static_cast<int>(matches.size()) < min_inliers)
        throw RegistrationError("too few matches between the volumes' keypoints: " +
                                std::to_string(matches.size()) + " (at least " + std::to_string(min_inliers) +
                                " needed)");
    const double tau = options.inlier_distance > 0 ? options.inlier_distance : 3.0 * fixed.spacing;
    Problem pr;
    for (const Match& m : matches) {
        const WorldKeypoint& f = fixed.keypoints.at(static_cast<std::size_t>(m.fixed));
        const WorldKeypoint& g = moving.keypoints.at(static_cast<std::size_t>(m.moving));
        pr.p.emplace_back(f.position[0], f.position[1], f.position[2]);
        pr.q.emplace_back(g.position[0], g.position[1], g.position[2]);
        const double limit = std::max(tau, 0.25 * f.scale);
        pr.limit2.push_back(limit * limit);
    }

    Transform best_t = Transform::Zero();
    std::vector<int> best_inliers;
    double best_cost = static_cast<double>(matches.size()) + 1;
    const auto consider = [&](const Transform& t) {
        if (!plausible(t)) return;
        const double c = cost(pr, t, nullptr);
        if (c >= best_cost) return;
        Transform refined = t;
        std::vector<int> inliers;
        const double rc = optimise_locally(pr, options.model, refined, inliers);
        if (rc < best_cost) {
            best_cost = rc;
            best_t = refined;
            best_inliers = inliers;
        }
    };

    // Each match's own proposal: the rotation between its frames, the ratio
    // of its scales, the shift between its points.
    for (const Match& m : matches) {
        const WorldKeypoint& f = fixed.keypoints[static_cast<std::size_t>(m.fixed)];
        const WorldKeypoint& g = moving.keypoints[static_cast<std::size_t>(m.moving)];
        Eigen::Matrix3d ff, fg;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                ff(r, c) = f.frame[3 * r + c];
                fg(r, c) = g.frame[3 * r + c];
            }
        const double s = options.model == Model::rigid ? 1.0 : g.scale / f.scale;
        Transform t;
        t.leftCols<3>() = s * fg * ff.transpose();
        t.col(3) = Eigen::Vector3d(g.position[0], g.position[1], g.position[2]) -
                   t.leftCols<3>() * Eigen::Vector3d(f.position[0], f.position[1], f.position[2]);
        consider(t);
    }

    // Random minimal samples.
    std::mt19937_64 generator(options.seed);
    const std::size_t n = matches.size();
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    for (int s = 0; s < options.samples; ++s) {
        const bool quadruple = options.model == Model::affine && (s & 1);
        const std::size_t k = quadruple ? 4 : 3;
        std::vector<int> idx;
        while (idx.size() < k) {
            const int i = static_cast<int>(pick(generator));
            if (std::find(idx.begin(), idx.end(), i) == idx.end()) idx.push_back(i);
        }
        Transform t;
        const Model m = quadruple ? Model::affine : (options.model == Model::rigid ? Model::rigid : Model::similarity);
        if (fit(pr, idx, m, t)) consider(t);
    }

    if (static_cast<int>(best_inliers.size()) < min_inliers)
        throw RegistrationError("too few matches agree on one transform: " + std::to_string(best_inliers.size()) +
                                " of " + std::to_string(matches.size()) + " (at least " +
                                std::to_string(min_inliers) + " needed)");
    // The final least-squares fit on the inliers, with the model asked for
    // when the inliers determine it.
    Transform final_t = best_t;
    if (!fit(pr, best_inliers, options.model, final_t) || !plausible(final_t)) final_t = best_t;
    if (!plausible(final_t))
        throw RegistrationError("the transform the matches agree on is degenerate (a reflection, or a stretch "
                                "beyond 4 times)");
    Estimate e;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) e.affine[r][c] = final_t(r, c);
    e.affine[3][0] = e.affine[3][1] = e.affine[3][2] = 0;
    e.affine[3][3] = 1;
    e.inliers = best_inliers;
    e.residual = inlier_residual(fixed, moving, matches, e.inliers, e.affine);
    return e;
}

double inlier_residual(const DescriptorSet& fixed, const DescriptorSet& moving, const std::vector<Match>& matches,
                       const std::vector<int>& inliers, const double (&affine)[4][4])
{
    if (inliers.empty()) return 0;
    double sum = 0;
    for (int i : inliers) {
        const Match& m = matches[static_cast<std::size_t>(i)];
        const WorldKeypoint& f = fixed.keypoints[static_cast<std::size_t>(m.fixed)];
        const WorldKeypoint& g = moving.keypoints[static_cast<std::size_t>(m.moving)];
        for (int r = 0; r < 3; ++r) {
            const double d = affine[r][0] * f.position[0] + affine[r][1] * f.position[1] +
                             affine[r][2] * f.position[2] + affine[r][3] - g.position[r];
            sum += d * d;
        }
    }
    return std::sqrt(sum / static_cast<double>(inliers.size()));
}

}  // namespace quorvex
