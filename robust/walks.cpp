/*
 * Runs the active kernels over row ranges of a pair matrix and drives a self-join over its
 * triangle on all threads. `walk` picks a kernel from `kernels()` by `normalize`, the kind of
 * target and `rows_kept`. `seeded_walks` then cuts the rows at each seed window and calls that
 * kernel once per run, all runs sharing one scratch buffer. `walk_grid` first cuts a range into
 * blocks of `seed_grid(m)` rows. `walk_selfjoin` hands those blocks to `base::run_tasks`, each
 * slot folding into private targets that are merged afterwards, by `kept::merge` or by `settled`.
 */
#include "robust/walks.hpp"

#include <vector>

#include "base/tasks.hpp"

namespace robust {

namespace {

/// The end of the grid block that starts at row r, rows ending at row_end.
std::uint64_t block_end(std::uint64_t r, std::uint64_t G, std::uint64_t row_end) {
    // Clamps the block to the range, e.g. G = 64, row_end = 150: r = 64 gives 128, r = 128 gives
    // 150.
    return r + G < row_end ? r + G : row_end;
}

}  // namespace

// The pointers stay valid only while `s` lives and its arrays are not resized.
side side_of(const series_terms& s) {
    return {s.x.data(),  s.mu_hi.data(), s.mu_lo.data(), s.scale.data(),
            s.df.data(), s.dg.data(),    s.seed.data()};
}

namespace {

/// Rows [row_begin, row_end) of g as walks of the active kernels, run(args) each: a seed
/// window's row starts a walk of its own, summed directly, and the columns of seed windows
/// start their diagonals again.
template <class Run>
void seeded_walks(const series_terms& rows, const series_terms& cols, const walk::geometry& g,
                  std::uint64_t row_begin, std::uint64_t row_end, const fold_targets& out,
                  base::stop_flag* stop, Run&& run) {
    // An empty range returns before any scratch is allocated.
    if (row_begin >= row_end) return;
    walk::geometry seeded = g;
    // Only this copy carries the column seed flags, so the caller's geometry stays unchanged.
    seeded.seed_columns = cols.seed.data();
    // One buffer sized for the whole range is reused by every run below.
    std::vector<double> scratch(walk::walk_scratch_size(seeded, row_begin, row_end, column_tile));
    for (std::uint64_t r = row_begin; r < row_end;) {
        // Row r always starts a run, seed or not; the run stops before the next seed row. Seeds at
        // rows 0 and 3 with range [1, 6) give runs [1, 3) and [3, 6).
        std::uint64_t e = r + 1;
        while (e < row_end && !rows.seed[e]) ++e;
        run(walk_args{side_of(rows), side_of(cols), rows.m, seeded, r, e, column_tile, out,
                      scratch.data(), stop});
        // The stop flag is also checked here between runs, so a raised flag skips the remaining
        // runs.
        if (stop != nullptr && stop->stop_requested()) return;
        r = e;
    }
}

}  // namespace

void walk(const series_terms& rows, const series_terms& cols, const walk::geometry& g,
          std::uint64_t row_begin, std::uint64_t row_end, bool normalize, bool rows_kept,
          const fold_targets& out, base::stop_flag* stop) {
    // "Near" targets mean no column indices but a near-value array, as `self_targets` builds
    // without indices when `keeps_near()`.
    const bool near = out.col_index == nullptr && out.near_value != nullptr;
    const auto kernel = near ? kernels().walk_near[normalize][rows_kept]
                             : kernels().walk[normalize][out.col_index != nullptr][rows_kept];
    seeded_walks(rows, cols, g, row_begin, row_end, out, stop,
                 [&](const walk_args& args) { kernel(args); });
}

void walk(const series_terms& rows, const series_terms& cols, const walk::geometry& g,
          std::uint64_t row_begin, std::uint64_t row_end, bool normalize, const list_targets& lists,
          base::stop_flag* stop) {
    // The list kernel is chosen by whether row lists are gathered as well.
    const auto kernel = kernels().walk_lists[normalize][lists.row_list != nullptr];
    // The fold targets are empty because the lists reach the kernel through the lambda instead.
    seeded_walks(rows, cols, g, row_begin, row_end, {}, stop,
                 [&](const walk_args& args) { kernel(args, lists); });
}

void walk_grid(const series_terms& rows, const series_terms& cols, const walk::geometry& g,
               std::uint64_t row_begin, std::uint64_t row_end, bool normalize,
               const list_targets& lists, base::stop_flag* stop) {
    const std::uint64_t G = seed_grid(rows.m);
    // Each block is its own `walk`, so its first row starts a walk: rows [0, 150) with G = 64
    // become [0, 64), [64, 128), [128, 150).
    for (std::uint64_t r = row_begin; r < row_end; r += G) {
        walk(rows, cols, g, r, block_end(r, G, row_end), normalize, lists, stop);
    }
}

void walk_grid(const series_terms& rows, const series_terms& cols, const walk::geometry& g,
               std::uint64_t row_begin, std::uint64_t row_end, bool normalize, bool rows_kept,
               const fold_targets& out, base::stop_flag* stop) {
    const std::uint64_t G = seed_grid(rows.m);
    for (std::uint64_t r = row_begin; r < row_end; r += G) {
        walk(rows, cols, g, r, block_end(r, G, row_end), normalize, rows_kept, out, stop);
    }
}

void walk_selfjoin(const series_terms& s, std::uint64_t excl, bool normalize, kept& left,
                   kept& right, base::stop_flag* stop) {
    const bool indexed = left.indexed();
    const std::uint64_t l = s.l, W = walk::row_count(l, excl), G = seed_grid(s.m);
    // Ceiling division: W = 150, G = 64 gives 3 blocks.
    const std::uint64_t blocks = (W + G - 1) / G;

    // Private sides per thread (slot 0 is the caller's own).
    const auto slots = static_cast<std::uint64_t>(base::task_count());
    // Slot 0 folds straight into the caller's `left`, so only `slots - 1` private copies are made.
    std::vector<kept> lefts(slots - 1, kept(l, normalize, indexed, left.keeps_near()));
    // Without indices no right copies exist and `right_of` falls back to `left_of`.
    std::vector<kept> rights(indexed ? slots - 1 : 0, kept(l, normalize, indexed));
    const auto left_of = [&](std::uint64_t u) -> kept& { return u == 0 ? left : lefts[u - 1]; };
    const auto right_of = [&](std::uint64_t u) -> kept& {
        return !indexed ? left_of(u) : u == 0 ? right : rights[u - 1];
    };
    const walk::geometry g = walk::triangle(l, excl);
    base::run_tasks(
        blocks,
        [&](std::uint64_t b, int slot) {
            const auto u = static_cast<std::uint64_t>(slot);
            // Block b covers rows [b*G, min(b*G + G, W)).
            const std::uint64_t r = b * G;
            walk(s, s, g, r, block_end(r, G, W), normalize, true,
                 self_targets(left_of(u), right_of(u)), stop);
        },
        stop, base::schedule::dynamic);
    // Merging runs on the calling thread in slot order 1, 2, …, after every task has finished.
    for (std::uint64_t u = 1; u < slots; ++u) {
        left.merge(left_of(u), normalize);
        if (indexed) right.merge(right_of(u), normalize);
    }
}

void walk_selfjoin(const series_terms& s, std::uint64_t excl, bool normalize, std::uint64_t k,
                   kept_lists& left, kept_lists& right, base::stop_flag* stop) {
    const std::uint64_t l = s.l, W = walk::row_count(l, excl), G = seed_grid(s.m);
    const std::uint64_t blocks = (W + G - 1) / G;

    // Lists per thread, made by the threads that use them: a thread that takes no block costs
    // no memory.
    const auto slots = static_cast<std::uint64_t>(base::task_count());
    // Default buffers have a size other than l, which marks a slot that has taken no block yet.
    std::vector<list_buffers> lefts(slots), rights(slots);
    const walk::geometry g = walk::triangle(l, excl);
    base::run_tasks(
        blocks,
        [&](std::uint64_t b, int slot) {
            const auto u = static_cast<std::uint64_t>(slot);
            // Allocates on a slot's first block only; later blocks keep adding to the same
            // buffers.
            if (lefts[u].size() != l) {
                lefts[u] = list_buffers(l, k, normalize);
                rights[u] = list_buffers(l, k, normalize);
            }
            const std::uint64_t r = b * G;
            walk(s, s, g, r, block_end(r, G, W), normalize, targets_of(lefts[u], &rights[u]), stop);
        },
        stop, base::schedule::dynamic);
    // `settled` also releases the buffers of every part it reads.
    left = settled(lefts, l, k, normalize, stop);
    right = settled(rights, l, k, normalize, stop);
}

kept_lists settled(std::vector<list_buffers>& parts, std::uint64_t l, std::uint64_t k,
                   bool normalize, base::stop_flag* stop) {
    kept_lists out(l, k, normalize);
    const auto chunks = static_cast<std::uint64_t>(base::task_count());
    base::run_tasks(
        chunks,
        [&](std::uint64_t g, int) {
            std::vector<list_entry> all;
            // Windows are split into nearly equal chunks: l = 10, chunks = 4 gives [0, 2), [2, 5),
            // [5, 7), [7, 10).
            for (std::uint64_t i = l * g / chunks; i < l * (g + 1) / chunks; ++i) {
                all.clear();
                for (const list_buffers& part : parts) {
                    // Parts that never ran are skipped, matching the size test used at allocation.
                    if (part.size() != l) continue;
                    all.insert(all.end(), part.list(i), part.list(i) + part.count[i]);
                }
                // `take_best` writes window i's k results at offset i*k of the value and index
                // arrays.
                take_best(all.data(), all.size(), k, normalize, &out.value[i * k],
                          &out.index[i * k]);
            }
        },
        stop);
    // Each part is replaced by an empty buffer so its memory is freed before `out` is returned.
    for (list_buffers& part : parts) part = list_buffers();  // the memory back before the finish
    return out;
}

fold_targets self_targets(kept& left, kept& right) {
    // Without indices the same value array receives both column and row folds, and the near arrays
    // are passed twice when kept.
    if (!left.indexed()) {
        return {left.value.data(),
                nullptr,
                left.value.data(),
                nullptr,
                left.keeps_near() ? left.near_value.data() : nullptr,
                left.keeps_near() ? left.near_index.data() : nullptr,
                left.keeps_near() ? left.near_value.data() : nullptr,
                left.keeps_near() ? left.near_index.data() : nullptr};
    }
    // With indices, columns fold into `left` and rows into `right`; the fields not listed stay
    // value-initialised.
    return {left.value.data(), left.index.data(), right.value.data(), right.index.data()};
}

}  // namespace robust
