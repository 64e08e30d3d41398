#include "list_run.h"

#include "user_record.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

namespace userlist {
namespace {

// The list is a text stream: every LF reaches the file as CR LF.
constexpr std::size_t longest_line = 2 * name_field.size + 5 + 2 * phone_field.size + 2 + 8;
constexpr std::size_t out_capacity = std::size_t{1} << 18;
constexpr std::size_t in_capacity = std::size_t{1} << 17;
static_assert(in_capacity >= 255 * 20, "a read must hold the longest record");

void complain(const platform& p, const char* file, int error) {
    p.print(p.ctx, channel::err,
            std::string("userlist: ") + file + ": " + p.reason(p.ctx, error) + std::string(p.eol));
}

struct list_stream {
    const platform& p;
    handle fp;
    std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(out_capacity);
    std::size_t used = 0;
    bool failed = false;
};

bool flush(list_stream& s) {
    if (s.failed)
        return false;
    if (s.used == 0)
        return true;
    int e = s.p.write(s.p.ctx, s.fp, {reinterpret_cast<const std::uint8_t*>(s.buf.get()), s.used});
    s.used = 0;
    if (e != 0) {
        s.failed = true;
        complain(s.p, list_file, e);
    }
    return !s.failed;
}

constexpr std::uint64_t ones = 0x0101010101010101;

// Eight bytes with byte i in bits 8i to 8i + 7, whatever the host.
std::uint64_t load8(const char* p) {
    std::uint64_t w = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&w, p, 8);
    } else {
        for (int i = 7; i >= 0; --i)
            w = w << 8 | static_cast<unsigned char>(p[i]);
    }
    return w;
}

void store8(char* out, std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &w, 8);
    } else {
        for (int i = 0; i < 8; ++i, w >>= 8)
            out[i] = static_cast<char>(w);
    }
}

// Copies text, LF as CR LF; returns the new end of out.
char* put(char* out, std::string_view text) {
    for (char c : text) {
        if (c == '\n')
            *out++ = '\r';
        *out++ = c;
    }
    return out;
}

// Room must have been made for the text and its CR bytes.
void put(list_stream& s, std::string_view text) {
    s.used = static_cast<std::size_t>(put(s.buf.get() + s.used, text) - s.buf.get());
}

// The high bit of every NUL byte of w, and of none before the first: a byte
// just above a NUL may be marked too, which the first one never is.
std::uint64_t nul_bytes(std::uint64_t w) {
    return (w - ones) & ~w & ones << 7;
}

// Of the bytes of w up to its first NUL or LF, how many come before it, and
// whether it is a NUL; 8 and false when there is neither.
struct stop {
    std::size_t at;
    bool nul;
};
stop first_stop(std::uint64_t w) {
    std::uint64_t nul = nul_bytes(w);
    std::uint64_t either = nul | nul_bytes(w ^ ones * '\n');
    std::uint64_t lowest = either & (~either + 1);
    return {static_cast<std::size_t>(std::countr_zero(either)) / 8, (nul & lowest) != 0};
}

// put() of text_field(), eight bytes at a time while they hold neither NUL
// nor LF. A field with an LF, which names and phones seldom have, is done
// again the plain way. Out must have room for 8 bytes more than the text.
template <field f> char* put_field(char* out, std::span<const std::uint8_t> record) {
    static_assert(f.size >= 8);
    const char* p = reinterpret_cast<const char*>(record.data() + f.offset);
    char* const begin = out;
    for (std::size_t i = 0; i + 8 <= f.size; i += 8, out += 8) {
        std::uint64_t w = load8(p + i);
        store8(out, w);
        if (stop s = first_stop(w); s.at != 8)
            return s.nul ? out + s.at : put(begin, text_field(record, f));
    }
    if constexpr (f.size % 8 != 0) {
        // The last bytes, read with the ones before them and shifted down, so
        // that the bytes past the field read as NUL.
        std::uint64_t w = load8(p + f.size - 8) >> (64 - 8 * (f.size % 8));
        store8(out, w);
        stop s = first_stop(w);
        return s.nul ? out + s.at : put(begin, text_field(record, f));
    }
    return out;
}

// Out must have room for longest_line bytes.
char* put_line(char* out, std::span<const std::uint8_t> record) {
    out = put_field<name_field>(out, record);
    out = std::copy_n(".....", 5, out);
    out = put_field<phone_field>(out, record);
    return std::copy_n("\r\n", 2, out);
}

std::span<std::uint8_t> bytes_of(_usr& u) {
    return {reinterpret_cast<std::uint8_t*>(&u), sizeof u};
}

handle open_with_retries(const platform& p) {
    handle userfile = -1;
    for (int i = 0; i < open_attempts && userfile == -1; ++i) {
        if (p.open_user(p.ctx, user_file, &userfile) != 0)
            userfile = -1;
        p.pause(p.ctx, attempt_pause_ms);
        if (i >= quiet_attempts)
            p.print(p.ctx, channel::out, std::string(waiting_message) + std::string(p.eol));
    }
    return userfile;
}

// Lists every whole record that the size query counted, reading many records
// at a time; a file that shrinks meanwhile ends the list at its last whole record.
int list_users(const platform& p, handle userfile, list_stream& fp) {
    std::int64_t lof = 0;
    if (int e = p.size(p.ctx, userfile, &lof); e != 0) {
        complain(p, user_file, e);
        return exit_read_error;
    }

    // Records shorter than the printed fields take the rest from this first
    // read, as one reused record buffer would.
    _usr users{};
    std::size_t got = 0;
    if (int e = p.read_at(p.ctx, userfile, 0, bytes_of(users), &got); e != 0) {
        complain(p, user_file, e);
        return exit_read_error;
    }
    const std::int32_t s_len = record_length(users);
    const std::size_t len = static_cast<std::size_t>(s_len);
    lof /= s_len;

    const std::int64_t per_read = static_cast<std::int64_t>(in_capacity / len);
    auto in = std::make_unique_for_overwrite<std::uint8_t[]>(in_capacity);
    for (std::int64_t x = 0; x < lof;) {
        const std::int64_t want = std::min(lof - x, per_read);
        const std::size_t want_bytes = static_cast<std::size_t>(want) * len;
        if (int e =
                p.read_at(p.ctx, userfile, record_position(x, s_len), {in.get(), want_bytes}, &got);
            e != 0) {
            complain(p, user_file, e);
            return exit_read_error;
        }
        // Locals, not the stream's members: the compiler must assume that
        // every byte stored through a char pointer may change those.
        const std::uint8_t* const data = in.get();
        char* const start = fp.buf.get();
        char* out = start + fp.used;
        const std::uint8_t* const end = data + got / len * len;
        for (const std::uint8_t* r = data; r != end; r += len) {
            std::span<const std::uint8_t> record{r, len};
            if (len < printed_span) {
                std::memcpy(&users, r, len);
                record = bytes_of(users);
            }
            if (out > start + (out_capacity - longest_line)) {
                fp.used = static_cast<std::size_t>(out - start);
                if (!flush(fp))
                    return exit_write_error;
                out = start;
            }
            out = put_line(out, record);
        }
        fp.used = static_cast<std::size_t>(out - start);
        if (got < want_bytes)
            break;
        x += want;
    }
    return exit_ok;
}

} // namespace

int run(const platform& p) {
    handle h = -1;
    if (int e = p.open_list(p.ctx, list_file, &h); e != 0) {
        complain(p, list_file, e);
        return exit_cant_create;
    }
    list_stream fp{p, h};

    // The heading goes out at once: it stands even if the run fails, and a
    // list that cannot be written is known before anybody waits for user.bbs.
    put(fp, heading);
    int status = flush(fp) ? exit_ok : exit_write_error;

    if (status == exit_ok) {
        handle userfile = open_with_retries(p);
        if (userfile == -1) {
            p.print(p.ctx, channel::out, failure_message);
            status = exit_no_user_file;
        } else {
            status = list_users(p, userfile, fp);
            // Opened read-only: a failed close loses nothing.
            p.close(p.ctx, userfile);
        }
    }

    if (!flush(fp) && status == exit_ok)
        status = exit_write_error;
    if (int e = p.close(p.ctx, fp.fp); e != 0) {
        complain(p, list_file, e);
        if (status == exit_ok)
            status = exit_write_error;
    }
    return status;
}

} // namespace userlist
