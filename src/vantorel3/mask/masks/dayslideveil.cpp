// DateShiftMask: moves every date or date-time by a whole number of days,
// drawn per value, once per mask, or once per entity.
#include "vantorel3/mask/_shared/veilcommon.hpp"

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Every allowed shift, lower to upper, as a range: the standard generator's
// `choice` indexes it as it would the list of them, without building it.
py::object candidates(py::handle lower, py::handle upper) {
    // Python's range over [lower, upper]; adding 1 to upper makes the upper bound itself a
    // possible shift. Example: bounds -5 and 5 give 11 shifts.
    static br::Lazy range("builtins", "range");
    return range(lower, py::reinterpret_borrow<py::object>(upper) + py::int_(1));
}

// The shift of one entity in the per-entity mode; reseeds the standard generator.
py::object entity_delta(py::handle entity_text, py::handle seed, py::handle choices) {
    static br::Lazy seed_fn("random", "seed");
    static br::Lazy choice("random", "choice");
    static br::Lazy from_bytes("builtins", "int");
    // The seed's text is appended to the entity's text, and the result is read as one big-endian
    // integer of its UTF-8 bytes. The shift therefore depends only on entity, seed and bounds.
    // Example: entity "7" with seed 42 gives the text "742". Each call reseeds the process-wide
    // generator of the random module.
    py::object joined = py::str(entity_text) + py::str(seed);
    py::object number = from_bytes.get().attr("from_bytes")(joined.attr("encode")("utf-8"), "big");
    seed_fn(number);
    return choice(choices);
}

// Per-value hook. a[2] holds the extra positional arguments; in the per-entity mode the first of
// them is the row's entity value.
py::object shift(const br::Args &a) {
    py::handle self = a[0], val = a[1];
    py::tuple args = py::reinterpret_borrow<py::tuple>(a[2]);
    py::object choices = candidates(self.attr("lower_bound_days"), self.attr("upper_bound_days"));
    py::object delta;
    // When differences are not kept, each value draws its own shift from the secrets module.
    if (!br::truthy(self.attr("maintain_diff"))) {
        static br::Lazy secure_choice("secrets", "choice");
        delta = secure_choice(choices);
    } else if (self.attr("entity_col").is_none()) {
        // global_delta is set by set_seed_and_global_delta when the mask is built.
        delta = self.attr("global_delta");
    } else {
        // Raises the same error that indexing an empty tuple would when no entity value is passed.
        if (args.empty()) br::raise_error(PyExc_IndexError, "tuple index out of range");
        delta = entity_delta(py::str(args[0]), self.attr("seed"), choices);
    }
    static br::Lazy timedelta("datetime", "timedelta");
    // The shift is added as a timedelta of whole days; datetime arithmetic raises if the result
    // leaves the calendar.
    return val + timedelta(py::arg("days") = delta);
}

// The interpreter's standard generator (MT19937 seeded from an integer, and its
// `choice`), reproduced for the per-entity shifts of the column kernel: seeding
// with the integer read from `text` as big-endian bytes, then drawing an index
// below n exactly as `random.choice` does.
class Twister {
  public:
    // n must be at least 1, because __builtin_clz of 0 is undefined. The method takes the top k
    // bits of each output and retries while they reach n, so every index below n is equally
    // likely. Example: n = 11 gives k = 4 and draws from 0 to 15, retrying on 11 to 15.
    uint32_t index_below(const std::string &text, uint32_t n) {
        seed_from_bytes(text);
        const int k = 32 - __builtin_clz(n);  // n's bit length
        uint32_t r = next() >> (32 - k);
        while (r >= n) r = next() >> (32 - k);
        return r;
    }

  private:
    // N is the number of state words; M is the offset used in the regeneration step.
    static constexpr int N = 624, M = 397;
    uint32_t mt_[N];
    // Starts at N so that the first next() after seeding regenerates the whole state.
    int index_ = N;

    // Splits the integer the bytes spell, read big-endian, into 32-bit words with the least
    // significant word first, which is the key form init_by_array takes. Leading zero bytes are
    // skipped because they do not change the integer. No bytes, or only zero bytes, give the key
    // {0}. Example: the bytes of "742", 0x37 0x34 0x32, give the single word 0x00373432.
    void seed_from_bytes(const std::string &text) {
        size_t first = 0;
        while (first < text.size() && text[first] == 0) ++first;
        std::vector<uint32_t> key;
        uint32_t word = 0;
        int shift = 0;
        for (size_t i = text.size(); i > first; --i) {
            word |= uint32_t(static_cast<unsigned char>(text[i - 1])) << shift;
            shift += 8;
            if (shift == 32) { key.push_back(word); word = 0; shift = 0; }
        }
        if (shift) key.push_back(word);
        if (key.empty()) key.push_back(0);
        init_by_array(key);
    }
    void init_genrand(uint32_t s) {
        mt_[0] = s;
        for (int i = 1; i < N; ++i) mt_[i] = 1812433253U * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + uint32_t(i);
        index_ = N;
    }
    // Mixes the key into the state over max(N, key length) steps, wrapping both indexes, then runs
    // N - 1 more steps without the key. Setting the top bit of the first word last keeps the state
    // from being all zero.
    void init_by_array(const std::vector<uint32_t> &key) {
        init_genrand(19650218U);
        size_t i = 1, j = 0;
        const size_t len = key.size();
        for (size_t k = (size_t(N) > len ? size_t(N) : len); k; --k) {
            mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525U)) + key[j] + uint32_t(j);
            ++i; ++j;
            if (i >= size_t(N)) { mt_[0] = mt_[N - 1]; i = 1; }
            if (j >= len) j = 0;
        }
        for (size_t k = N - 1; k; --k) {
            mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941U)) - uint32_t(i);
            ++i;
            if (i >= size_t(N)) { mt_[0] = mt_[N - 1]; i = 1; }
        }
        mt_[0] = 0x80000000U;
    }
    // Once all N words have been used, regenerates them together; it then returns the next word
    // after the tempering shifts and masks.
    uint32_t next() {
        static const uint32_t mag01[2] = {0x0U, 0x9908b0dfU};
        if (index_ >= N) {
            int kk = 0;
            uint32_t y;
            for (; kk < N - M; ++kk) {
                y = (mt_[kk] & 0x80000000U) | (mt_[kk + 1] & 0x7fffffffU);
                mt_[kk] = mt_[kk + M] ^ (y >> 1) ^ mag01[y & 0x1U];
            }
            for (; kk < N - 1; ++kk) {
                y = (mt_[kk] & 0x80000000U) | (mt_[kk + 1] & 0x7fffffffU);
                mt_[kk] = mt_[kk + (M - N)] ^ (y >> 1) ^ mag01[y & 0x1U];
            }
            y = (mt_[N - 1] & 0x80000000U) | (mt_[0] & 0x7fffffffU);
            mt_[N - 1] = mt_[M - 1] ^ (y >> 1) ^ mag01[y & 0x1U];
            index_ = 0;
        }
        uint32_t y = mt_[index_++];
        y ^= (y >> 11);
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= (y >> 18);
        return y;
    }
};

// Uniform draws from [0, k) out of the system's cryptographic random source,
// read in bulk, as narrow as k allows, with rejection of the uneven tail.
class SecureDraws {
  public:
    // width_ is the number of bytes in one draw: 1 for k up to 256, 2 up to 65536, else 4. limit_
    // is the largest multiple of k not above 256^width_, so r % k_ is uniform over the accepted r.
    // Example: k = 11 with one byte gives a limit of 253, which rejects 253 to 255 and leaves 23
    // values per result.
    explicit SecureDraws(uint32_t k) : k_(k) {
        width_ = k <= 256 ? 1 : k <= 65536 ? 2 : 4;
        const uint64_t span = uint64_t(1) << (8 * width_);
        limit_ = span - span % k;  // accept r < limit_
    }
    uint32_t next() {
        for (;;) {
            // When fewer bytes remain than one draw needs, the refill drops them. The buffer
            // starts empty, so the first call refills it.
            if (pos_ + width_ > buf_.size()) refill();
            uint64_t r = 0;
            // Bytes are read into r big-endian.
            for (unsigned b = 0; b < width_; ++b) r = (r << 8) | buf_[pos_ + b];
            pos_ += width_;
            if (r < limit_) return uint32_t(r % k_);
        }
    }

  private:
    // Fills 65536 bytes, looping over short reads and retrying calls interrupted by a signal. Any
    // other failure raises OSError from errno.
    void refill() {
        buf_.assign(1 << 16, 0);
        size_t got = 0;
        while (got < buf_.size()) {
            ssize_t r = getrandom(buf_.data() + got, buf_.size() - got, 0);
            if (r < 0) {
                if (errno == EINTR) continue;
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            got += size_t(r);
        }
        pos_ = 0;
    }
    uint32_t k_;
    unsigned width_;
    uint64_t limit_;
    std::vector<unsigned char> buf_;
    size_t pos_ = 0;
};

// Nanosecond datetime64 columns, naive or with a time zone, shifted on their
// integer representation; None for any other column (or a result out of range).
py::object kernel(const br::Args &a) {
    py::handle self = a[0], series = a[1];
    py::object dtype = series.attr("dtype");
    static br::Lazy tz_dtype("pandas", "DatetimeTZDtype");
    const bool aware = py::isinstance(dtype, *tz_dtype);
    if (aware) {
        if (py::str(dtype.attr("unit")).cast<std::string>() != "ns") return py::none();
    } else if (py::str(dtype).cast<std::string>() != "datetime64[ns]") {
        return py::none();
    }
    // Bounds beyond 64 bits, or a range wider than the draws here take, are
    // left to the per-value hook.
    int lower_over = 0, upper_over = 0;
    const int64_t lower = br::clamped_int(self.attr("lower_bound_days"), &lower_over);
    const int64_t upper = br::clamped_int(self.attr("upper_bound_days"), &upper_over);
    // __int128 keeps the subtraction from overflowing. The width limit keeps upper - lower + 1
    // within the uint32 counts that SecureDraws and Twister take.
    if (lower_over || upper_over || upper < lower || static_cast<__int128>(upper) - lower >= INT32_MAX) return py::none();
    const bool maintain = br::truthy(self.attr("maintain_diff"));
    const bool per_entity = maintain && !self.attr("entity_col").is_none();
    py::list exo = py::reinterpret_borrow<py::list>(a[2]);
    // Per-entity shifts need the entity column, which arrives as the first exogenous series.
    if (per_entity && exo.empty()) return py::none();

    // Aware columns are shifted as UTC instants with the zone removed, so each day step is exactly
    // 86400 s of absolute time. The zone is restored at the end.
    py::object utc = aware ? series.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(py::none())
                           : py::object(py::reinterpret_borrow<py::object>(series));
    py::array_t<int64_t> ns = utc.attr("to_numpy")().attr("view")("i8");
    const py::ssize_t n = ns.shape(0);
    py::array_t<int64_t> out(n);
    auto src = ns.unchecked<1>();
    auto dst = out.mutable_unchecked<1>();
    // Nanoseconds per day.
    constexpr int64_t kDay = 86400LL * 1000000000LL;

    // Writes src(i) plus delta days into dst(i). It returns false when the product or the sum
    // overflows, or when the result is INT64_MIN, the value NaT is stored as.
    auto add = [&](py::ssize_t i, int64_t delta) -> bool {
        int64_t moved;
        if (__builtin_mul_overflow(delta, kDay, &moved) || __builtin_add_overflow(src(i), moved, &moved) ||
            moved == INT64_MIN)
            return false;
        dst(i) = moved;
        return true;
    };

    if (!maintain) {
        SecureDraws draws(uint32_t(upper - lower + 1));
        for (py::ssize_t i = 0; i < n; ++i) {
            // NaT stays NaT in every mode and draws no shift.
            if (src(i) == INT64_MIN) { dst(i) = INT64_MIN; continue; }
            // lower plus a uniform index below upper - lower + 1 covers the same inclusive range
            // as secrets.choice over candidates in the per-value hook.
            if (!add(i, lower + int64_t(draws.next()))) return py::none();
        }
    } else if (!per_entity) {
        int delta_over = 0;
        const int64_t delta = br::clamped_int(self.attr("global_delta"), &delta_over);
        if (delta_over) return py::none();
        for (py::ssize_t i = 0; i < n; ++i) {
            if (src(i) == INT64_MIN) { dst(i) = INT64_MIN; continue; }
            if (!add(i, delta)) return py::none();
        }
    } else {
        py::object seed = self.attr("seed");
        py::object choices = candidates(self.attr("lower_bound_days"), self.attr("upper_bound_days"));
        const std::string seed_text = py::str(seed).cast<std::string>();
        // Fits in uint32 because the range check above keeps upper - lower below INT32_MAX.
        const uint32_t count = uint32_t(upper - lower + 1);
        Twister twister;
        py::object entity_series = exo[0];
        py::object entity_dtype = entity_series.attr("dtype");
        static br::Lazy np_dtype("numpy", "dtype");
        // Only numpy integer dtypes take this path; nullable or object entity columns go through
        // the per-object branch below.
        const bool int_entities = py::isinstance(entity_dtype, *np_dtype) &&
                                  py::str(entity_dtype.attr("kind")).cast<std::string>() == "i";
        if (int_entities) {
            // Integer entities: the text of an integer is its decimal digits.
            py::array_t<int64_t> ids = py::array_t<int64_t>::ensure(entity_series.attr("to_numpy")().attr("astype")("int64"));
            // If the entity column's length differs from the date column's, the kernel returns
            // None.
            if (ids.shape(0) != n) return py::none();
            auto id = ids.unchecked<1>();
            // Each entity's shift is drawn once and then cached. Reseeding with the same text
            // gives the same index, so the cache changes no result.
            std::unordered_map<int64_t, int64_t> shifts;
            bool any = false;
            int64_t last = 0;
            for (py::ssize_t i = 0; i < n; ++i) {
                if (src(i) == INT64_MIN) { dst(i) = INT64_MIN; continue; }
                auto found = shifts.find(id(i));
                if (found == shifts.end())
                    found = shifts.emplace(id(i), lower + int64_t(twister.index_below(std::to_string(id(i)) + seed_text, count))).first;
                any = true;
                last = id(i);
                if (!add(i, found->second)) return py::none();
            }
            // Leave the standard generator as masking the last value one by one would.
            if (any) entity_delta(py::str(std::to_string(last)), seed, choices);
        } else {
            veil::Column entities = veil::column_objects(entity_series);
            if (entities.size() != n) return py::none();
            py::dict shifts;
            py::object last;
            PyObject *const *ent = entities.data();
            for (py::ssize_t i = 0; i < n; ++i) {
                if (src(i) == INT64_MIN) { dst(i) = INT64_MIN; continue; }
                // The entity text is str() of each object, with a missing object standing for
                // None, so equal texts share a shift as they do in the per-value hook.
                py::object text = py::str(py::handle(ent[i] ? ent[i] : Py_None));
                // A null return with no error set means the text is not cached yet; a null return
                // with an error set is rethrown below.
                PyObject *known = PyDict_GetItemWithError(shifts.ptr(), text.ptr());
                int64_t delta;
                if (known) {
                    delta = py::handle(known).cast<int64_t>();
                } else {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    Py_ssize_t size = 0;
                    // These UTF-8 bytes are the same ones encode("utf-8") produces in
                    // entity_delta.
                    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
                    if (!utf8) throw py::error_already_set();
                    delta = lower + int64_t(twister.index_below(std::string(utf8, size_t(size)) + seed_text, count));
                    shifts[text] = py::int_(delta);
                }
                last = text;
                if (!add(i, delta)) return py::none();
            }
            // Leave the standard generator as masking the last value one by one would.
            if (last) entity_delta(last, seed, choices);
        }
    }
    // The shifted integers are viewed back as nanosecond datetime64 values, and INT64_MIN entries
    // stay NaT.
    py::object moved = out.attr("view")("M8[ns]");
    if (!aware) return moved;
    static br::Lazy index("pandas", "DatetimeIndex");
    // Aware results are read as UTC and converted back to the column's own zone.
    return index(moved).attr("tz_localize")("UTC").attr("tz_convert")(dtype.attr("tz")).attr("array");
}

// What the configuration tells before any value is masked: an empty entity
// column asks for per-entity shifts without naming the column of the
// entities, so no value would get its entity; and a range of shifts that all
// exceed the calendar's span (years 1 to 9999) moves every date out of it.
py::object check_settings(const br::Args &a) {
    py::handle self = a[0];
    py::object entity_col = self.attr("entity_col");
    // Only an empty string is refused here; None means there is no entity column.
    if (PyUnicode_Check(entity_col.ptr()) && PyUnicode_GET_LENGTH(entity_col.ptr()) == 0)
        veil::refuse_setting("entity_col", "must name the column of the entities, not be empty");
    constexpr long long span = 3652058;  // days from 0001-01-01 to 9999-12-31
    const std::string beyond = std::to_string(span) + " days, the calendar's span: every shift would move every "
                               "date out of the calendar";
    if (br::clamped_int(self.attr("lower_bound_days")) > span)
        veil::refuse_setting("lower_bound_days", "must be at most " + beyond);
    if (br::clamped_int(self.attr("upper_bound_days")) < -span)
        veil::refuse_setting("upper_bound_days", "must be at least -" + beyond);
    return py::none();
}

}  // namespace

VANTOREL_MODULE(dayslideveil, m) {
    py::object Mask = py::module_::import("vantorel3.mask.mask").attr("Mask");
    br::Module mod(m);
    py::module_ pyd = py::module_::import("pydantic");
    py::object int_t = br::builtin("int");

    // Used as the default_factory of seed, so each mask built without a seed gets a fresh one.
    py::object default_seed = mod.def("_default_seed", {}, [](const br::Args &) -> py::object {
        static br::Lazy randbits("secrets", "randbits");
        return randbits(32);
    }, "A fresh 32-bit seed from the system's cryptographic random source.");

    br::ClassBuilder b(mod, "DateShiftMask", py::make_tuple(Mask));
    b.doc("Mask that shifts dates and datetimes by a random whole number of days.\n\n"
          "Modes:\n"
          "1. maintain_diff False (the default): every value gets its own shift, drawn from the system's\n"
          "   cryptographic random source.\n"
          "2. maintain_diff True and no entity_col: every value gets the same shift, global_delta, drawn\n"
          "   once when the mask is constructed.\n"
          "3. maintain_diff True and entity_col set: every value gets the shift of its row's entity, which\n"
          "   follows from the entity value, the seed and the bounds alone.");
    b.annotation("lower_bound_days", int_t);
    b.attr("lower_bound_days",
           br::field(py::int_(-5), "The lower_bound for the number of days to shift a date. For example, -5 means dates "
                                     "are shifted at most 5 days into the past. Must be less than upper_bound_days."));
    b.annotation("upper_bound_days", int_t);
    b.attr("upper_bound_days",
           br::field(py::int_(5), "The upper bound of the number of days to shift a date. For example, 5 means dates "
                                    "are shifted at most 5 days into the future. Must be greater than lower_bound_days."));
    b.annotation("maintain_diff", br::builtin("bool"));
    b.attr("maintain_diff", br::field(py::bool_(false), "Whether to maintain the time interval between events in a sequence."));
    b.annotation("entity_col", br::optional(br::str_type()));
    b.attr("entity_col", br::field(py::none(), "Optional column that contains unique entities to groupby when "
                                                 "maintaining the diff of events for a given entity."));
    b.annotation("seed", br::optional(pyd.attr("conint")(py::arg("ge") = 0)));
    {
        // Hidden from repr and str like global_delta: either undoes the shifts.
        b.attr("seed", pyd.attr("Field")(py::arg("default_factory") = default_seed,
                                         py::arg("description") = "The seed to use for the random number generator. If None, a "
                                                                  "random seed will be used. If maintain_diff is False, the "
                                                                  "seed has no effect",
                                         py::arg("repr") = false));
    }

    py::object bounds = b.function("validate_bounds", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::dict values = py::reinterpret_borrow<py::dict>(a[1]);
        // Equal bounds are refused too, so there are always at least two possible shifts.
        if (values["upper_bound_days"] <= values["lower_bound_days"])
            br::raise_value_error("upper_bound_days must be greater than lower_bound_days.");
        return values;
    });
    b.attr("validate_bounds", br::root_check(bounds));
    py::object entity = b.function("check_maintain_diff_with_entity_true", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::dict values = py::reinterpret_borrow<py::dict>(a[1]);
        // Only the True object passes; any other value of maintain_diff together with an entity
        // column is refused.
        if (!values["entity_col"].is_none() && py::object(values["maintain_diff"]).ptr() != Py_True)
            br::raise_value_error("'maintain_diff' must be True when 'entity_col' is specified.");
        return values;
    });
    b.attr("check_maintain_diff_with_entity_true", br::root_check(entity));
    py::object seeding = b.function("set_seed_and_global_delta", {"cls", "values"}, [](const br::Args &a) -> py::object {
        py::dict values = py::reinterpret_borrow<py::dict>(a[1]);
        static br::Lazy seed_fn("random", "seed");
        static br::Lazy choice("random", "choice");
        // Seeds the process-wide random generator from seed before drawing, so global_delta
        // follows from seed and bounds alone. The seeding also happens when maintain_diff is
        // False.
        seed_fn(values["seed"]);
        if (br::truthy(values["maintain_diff"]))
            values["global_delta"] = choice(candidates(values["lower_bound_days"], values["upper_bound_days"]));
        return values;
    });
    b.attr("set_seed_and_global_delta", br::root_check(seeding));

    // Reports an extra column the mask reads only when entity_col is non-empty text.
    b.property("exogenous_cols", [](const br::Args &a) -> py::object {
        py::list cols;
        py::object entity_col = a[0].attr("entity_col");
        if (PyUnicode_Check(entity_col.ptr()) && PyUnicode_GET_LENGTH(entity_col.ptr()) > 0) cols.append(entity_col);
        return cols;
    });
    // Passes on the parent's name and value pairs, except the pair for global_delta.
    b.method("__repr_args__", {"self"}, [cls = b.cls_cell()](const br::Args &a) -> py::object {
        py::list shown;
        for (py::handle pair : br::super_attr(*cls, a[0], "__repr_args__")())
            if (br::str(pair[py::int_(0)]) != "global_delta") shown.append(pair);
        return shown;
    });
    b.property("pd_output_type", [](const br::Args &) -> py::object { return py::none(); });
    b.property("ps_output_type", [](const br::Args &) -> py::object { return py::none(); });
    b.method("_mask", {"self", "val", br::varargs()}, shift);
    b.method("_column_kernel", {"self", "series", "exogenous"}, kernel);
    b.method("_check_settings", {"self"}, check_settings,
             "Refuses, with a ValueError naming the setting, settings that would fail on every value.");
    b.build();
}
