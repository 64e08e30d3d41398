// SPDX-License-Identifier: MIT
#include "list_run.h"

#include "user_record.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace userlist {
namespace {

// The list is a text stream: every LF reaches the file as CR LF.
constexpr std::size_t longest_line = 2 * name_field.size + 5 + 2 * phone_field.size + 2;
constexpr std::size_t out_capacity = std::size_t{1} << 18;
constexpr std::size_t in_capacity = std::size_t{1} << 17;
static_assert(in_capacity >= std::size_t{255} * 20, "a read must hold the longest record");

// The tool's own codes are worded in their list; the system words its own.
std::string reason(const platform& p, int error) {
    const char* words = own_words(error);
    return words != nullptr ? words : p.reason(p.ctx, error);
}

void complain(const platform& p, const char* file, const std::string& why) {
    p.print(p.ctx, channel::err,
            std::string("userlist: ") + file + ": " + why + std::string(p.eol));
}

void complain(const platform& p, const char* file, int error) {
    complain(p, file, reason(p, error));
}

// One run: the layer, and the one budget that every pause comes from: the
// open's attempts, reads that meet another process's hold, and waits for a
// file that is being written. So a board that locks record after record,
// or keeps writing, cannot stretch the run past open_attempts pauses.
struct run_context {
    const platform& p;
    int taken = 0;

    // The next pause, told from the fifth on.
    void pause() {
        p.pause(p.ctx, attempt_pause_ms);
        if (taken++ >= quiet_attempts)
            p.print(p.ctx, channel::out, std::string(waiting_message) + std::string(p.eol));
    }

    // A pause while user.bbs is open; false when none is left but the one
    // that the successful attempt takes after closing it.
    bool wait_more() {
        if (taken + 1 >= open_attempts)
            return false;
        pause();
        return true;
    }

    // A read that meets another process's hold on the bytes is tried again
    // as an open is, a pause after each attempt.
    int read_waiting(handle h, std::int64_t offset, std::span<std::uint8_t> buf, std::size_t* got) {
        for (;;) {
            const int e = p.read_at(p.ctx, h, offset, buf, got);
            if (e == 0 || !p.held(p.ctx, e) || !wait_more())
                return e;
        }
    }
};

struct list_stream {
    const platform& p;
    handle file;
    std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(out_capacity);
    std::size_t used = 0;
    bool failed = false;
};

bool flush(list_stream& s) {
    if (s.failed)
        return false;
    if (s.used == 0)
        return true;
    int e =
        s.p.write(s.p.ctx, s.file, {reinterpret_cast<const std::uint8_t*>(s.buf.get()), s.used});
    s.used = 0;
    if (e != 0) {
        s.failed = true;
        complain(s.p, list_file, e);
    }
    return !s.failed;
}

// The one way into the list. room gives space for n more bytes, writing out
// what the buffer holds first when it has too little; null when that write
// fails. commit then takes what was written there, up to end.
char* room(list_stream& s, std::size_t n) {
    if (s.used + n > out_capacity && !flush(s))
        return nullptr;
    return s.buf.get() + s.used;
}

void commit(list_stream& s, const char* end) {
    s.used = static_cast<std::size_t>(end - s.buf.get());
}

// Copies text, LF as CR LF; returns the new end of out.
char* copy_crlf(char* out, std::string_view text) {
    for (char c : text) {
        if (c == '\n')
            *out++ = '\r';
        *out++ = c;
    }
    return out;
}

// Copies a field up to its first NUL; returns the new end of out. The whole
// field is copied, a few fixed moves, and what follows the NUL is left for
// the next bytes to overwrite. An LF in it, which names and phones seldom
// have, goes out as CR LF.
template <field f> char* put_field(char* out, std::span<const std::uint8_t> record) {
    const std::string_view text = text_field(record, f);
    std::memcpy(out, text.data(), f.size);
    if (std::memchr(text.data(), '\n', text.size()) != nullptr) [[unlikely]]
        return copy_crlf(out, text);
    return out + text.size();
}

// Out must have room for longest_line bytes, the record for printed_span.
char* put_line(char* out, std::span<const std::uint8_t> record) {
    out = put_field<name_field>(out, record);
    out = std::copy_n(".....", 5, out);
    out = put_field<phone_field>(out, record);
    return std::copy_n("\r\n", 2, out);
}

std::span<std::uint8_t> bytes_of(_usr& u) {
    return {reinterpret_cast<std::uint8_t*>(&u), sizeof u};
}

// One line for each whole record of the piece. Records shorter than the
// printed fields take the rest from users, which holds the first read, as
// one reused record buffer would.
bool put_records(list_stream& fp, _usr& users, std::span<const std::uint8_t> piece,
                 std::size_t len) {
    char* out = room(fp, longest_line);
    if (out == nullptr)
        return false;
    // Locals, not the stream's members: the compiler must assume that every
    // byte stored through a char pointer may change those.
    const char* const full = fp.buf.get() + (out_capacity - longest_line);
    const std::uint8_t* const end = piece.data() + piece.size() / len * len;
    for (const std::uint8_t* r = piece.data(); r != end; r += len) {
        std::span<const std::uint8_t> record{r, len};
        if (len < printed_span) {
            // Not memcpy, which a fortified build would check on every record.
            std::copy_n(r, len, bytes_of(users).data());
            record = bytes_of(users);
        }
        if (out > full) {
            commit(fp, out);
            if ((out = room(fp, longest_line)) == nullptr)
                return false;
        }
        out = put_line(out, record);
    }
    commit(fp, out);
    return true;
}

// Where only the bytes can vouch for a list, a digest of those read, in
// order: two reads that give the same digest gave the same bytes.
// Eight bytes at a step, each step mixed by a multiply and a rotation, so
// that the second read costs about what the first does.
struct digest {
    std::uint64_t h = 0xcbf29ce484222325;
    void mix(std::uint64_t w) {
        h = std::rotl((h ^ w) * 0x9e3779b97f4a7c15, 29) * 0xbf58476d1ce4e5b9;
    }
    void add(std::span<const std::uint8_t> bytes) {
        std::size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, bytes.data() + i, 8);
            mix(w);
        }
        std::uint64_t tail = 0;
        if (i < bytes.size())
            std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
        mix(tail);
        mix(bytes.size());
    }
};

// Every failed attempt is followed by its pause; the one that succeeds has
// its pause after user.bbs is closed again, so that the file is not held
// open for it. Sets *error to the last attempt's reason.
handle open_with_retries(run_context& r, int* error) {
    while (r.taken < open_attempts) {
        handle h = -1;
        *error = r.p.open_user(r.p.ctx, user_file, &h);
        if (*error == 0)
            return h;
        r.pause();
    }
    return -1;
}

// Reads count units of unit bytes from offset into buf in one read, which
// waits for another process's hold where wait says so. When that fails they
// are read again a unit at a time, each waiting: every whole unit before
// the failing byte is then in, *got counts its bytes, and the error comes
// back after them.
int read_units(run_context& r, handle h, std::int64_t offset, std::size_t unit, std::size_t count,
               std::uint8_t* buf, std::size_t* got, bool wait) {
    const std::span<std::uint8_t> all{buf, unit * count};
    if ((wait ? r.read_waiting(h, offset, all, got) : r.p.read_at(r.p.ctx, h, offset, all, got)) ==
        0)
        return 0;
    *got = 0;
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t one = 0;
        const int e = r.read_waiting(h, offset + static_cast<std::int64_t>(k * unit),
                                     {buf + *got, unit}, &one);
        *got += one;
        if (e != 0 || one < unit)
            return e;
    }
    return 0;
}

// Records x to x + n - 1 (x, the record index), a record at a time where
// the read of all fails; the wait is left to that record's read.
int read_records(run_context& r, handle h, std::int64_t x, std::int64_t n, std::int32_t s_len,
                 std::uint8_t* in, std::size_t* got) {
    return read_units(r, h, record_position(x, s_len), static_cast<std::size_t>(s_len),
                      static_cast<std::size_t>(n), in, got, false);
}

// The first bytes of user.bbs, which give the record length, a byte at a
// time where the read of all fails, so that the records before a failing
// byte can still be listed; *got says how far.
int read_first(run_context& r, handle h, _usr& users, std::size_t* got) {
    return read_units(r, h, 0, 1, sizeof users, bytes_of(users).data(), got, true);
}

// The first read as the list takes it: once it has reached the record
// length's byte, a later failure loses nothing that a record needs.
int read_head(run_context& r, handle h, _usr& users, std::size_t* got) {
    const int e = read_first(r, h, users, got);
    return e != 0 && *got > offsetof(_usr, struct_len) ? 0 : e;
}

// Reads the lof records of s_len bytes, many at a time, and hands each
// piece's whole records to take, which returns false when the list could
// not take them. error_short when the reads end before the last record.
template <class F>
int read_pieces(run_context& r, handle h, std::int32_t s_len, std::int64_t lof, F take) {
    const auto len = static_cast<std::size_t>(s_len);
    const auto per_read = static_cast<std::int64_t>(in_capacity / len);
    auto in = std::make_unique_for_overwrite<std::uint8_t[]>(in_capacity);
    for (std::int64_t x = 0; x < lof;) {
        const std::int64_t want = std::min(lof - x, per_read);
        std::size_t got = 0;
        const int e = read_records(r, h, x, want, s_len, in.get(), &got);
        // A list that can take no more has said so; the read stops there.
        if (!take(std::span<const std::uint8_t>(in.get(), got / len * len)))
            return 0;
        if (e != 0)
            return e;
        if (got < static_cast<std::size_t>(want) * len)
            return error_short;
        x += want;
    }
    return 0;
}

bool same(const file_state& a, const file_state& b) {
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// Whether the file's times are kept in whole seconds: any later write
// within the same second then shows only in its size.
bool whole_seconds(const file_state& s) {
    return s.modified.nanoseconds == 0 && s.changed.nanoseconds == 0;
}

// Waits longer than the steps the look's times are kept in: budget pauses
// past a whole second, as FAT keeps them; otherwise a tick's wait, or, when
// the file was seen changing, a budget pause, so that a file written all
// the time uses up the budget. False when no pause is left.
bool wait_past_step(run_context& r, const file_state& s, bool again) {
    if (whole_seconds(s)) {
        for (int i = 0; i < whole_second_pauses; ++i)
            if (!r.wait_more())
                return false;
        return true;
    }
    if (again)
        return r.wait_more();
    r.p.pause(r.p.ctx, tick_wait_ms);
    return true;
}

// The look that the list is checked against: one that stayed as it was for
// longer than its times' steps, so that a write after it shows in its
// times whatever the file's clock says. Two looks that far apart, the later
// one kept; again while they differ.
int settled_look(run_context& r, handle h, file_state* out) {
    file_state first{};
    if (int e = r.p.look(r.p.ctx, h, &first); e != 0)
        return e;
    for (bool again = false;; again = true) {
        if (!wait_past_step(r, first, again))
            return error_busy;
        if (int e = r.p.look(r.p.ctx, h, out); e != 0)
            return e;
        // A lock alone changes nothing: reads wait for it, and so does the end.
        if (same(first, *out))
            return 0;
        first = *out;
    }
}

// Why a list that ended where it did is not the whole file: a change since
// the settled look, or else reads that ended before the size. 0 when it is
// whole. A hold that has changed nothing yet is waited for, as an open's is.
int check_whole(run_context& r, handle h, const file_state& at_open, bool ended_early) {
    for (;;) {
        file_state now{};
        if (int e = r.p.look(r.p.ctx, h, &now); e != 0)
            return e;
        if (!same(now, at_open))
            return error_changed;
        if (!now.locked)
            return ended_early ? error_short : 0;
        if (!r.wait_more())
            return error_locked;
    }
}

// Where looks come from a cache, the bytes vouch for the list: user.bbs
// read again through a new descriptor, which the cache does not answer,
// must give what was listed, and no record more.
int read_again(run_context& r, std::int32_t s_len, std::int64_t lof, std::uint64_t listed) {
    handle h = -1;
    int e = 0;
    while ((e = r.p.open_user(r.p.ctx, user_file, &h)) != 0) {
        if (!r.p.held(r.p.ctx, e) || !r.wait_more())
            return e;
    }
    _usr users{};
    std::size_t got = 0;
    digest d;
    e = read_head(r, h, users, &got);
    d.add(bytes_of(users).first(got));
    if (e == 0) {
        e = read_pieces(r, h, s_len, lof, [&d](std::span<const std::uint8_t> piece) {
            d.add(piece);
            return true;
        });
    }
    std::uint8_t byte = 0;
    if (e == 0)
        e = r.p.read_at(r.p.ctx, h, record_position(lof + 1, s_len) - 1, {&byte, 1}, &got);
    if (e == error_short || (e == 0 && (got != 0 || d.h != listed)))
        e = error_changed;
    r.p.close(r.p.ctx, h);
    return e;
}

// A read still refused after the waits: the sysop must hear that it is
// another process's lock, not a fault of permissions.
int read_failed(const platform& p, int e) {
    if (e > 0 && p.held(p.ctx, e))
        complain(p, user_file, "Part of it is locked by another process (" + reason(p, e) + ")");
    else
        complain(p, user_file, e);
    return exit_read_error;
}

// Lists every whole record that the settled look's size counts. The list is
// complete only if user.bbs is then as it was.
// The names are the run's own: fp the list stream, users the one record
// buffer, s_len the record length, lof the number of records.
int list_users(run_context& r, handle userfile, list_stream& fp) {
    file_state at_open{};
    if (int e = settled_look(r, userfile, &at_open); e != 0)
        return read_failed(r.p, e);
    if (at_open.lock_unknown != 0)
        complain(r.p, user_file,
                 "Its locks cannot be seen (" + reason(r.p, at_open.lock_unknown) +
                     "); read as it is");

    _usr users{};
    std::size_t got = 0;
    if (int e = read_head(r, userfile, users, &got); e != 0)
        return read_failed(r.p, e);
    digest listed;
    if (at_open.cached)
        listed.add(bytes_of(users).first(got));
    const std::int32_t s_len = record_length(users);
    const auto len = static_cast<std::size_t>(s_len);
    const std::int64_t lof = at_open.size / s_len;

    int e = read_pieces(r, userfile, s_len, lof, [&](std::span<const std::uint8_t> piece) {
        if (at_open.cached)
            listed.add(piece);
        return put_records(fp, users, piece, len);
    });
    if (fp.failed)
        return exit_write_error;
    if (e == 0 || e == error_short)
        e = check_whole(r, userfile, at_open, e == error_short);
    if (e == 0 && at_open.cached)
        e = read_again(r, s_len, lof, listed.h);
    return e == 0 ? exit_ok : read_failed(r.p, e);
}

// Closes the list; a failure fails a run that had none.
int close_list(list_stream& fp, int status) {
    if (int e = fp.p.close(fp.p.ctx, fp.file); e != 0) {
        complain(fp.p, list_file, e);
        if (status == exit_ok)
            status = exit_write_error;
    }
    return status;
}

// Writes out what is left, puts the list on the disk and then in its
// place, and closes it: the status that the run then has. A list that could
// not be written in full, or not made durable, is not put in place.
int finish_list(list_stream& fp, int status) {
    const platform& p = fp.p;
    int failed = exit_ok;
    if (!flush(fp)) {
        failed = exit_write_error;
    } else if (int e = p.sync(p.ctx, fp.file); e != 0) {
        complain(p, list_file, e);
        failed = exit_write_error;
    } else if (bool changed = false; (e = p.place_list(p.ctx, fp.file, &changed)) != 0) {
        if (changed)
            complain(p, list_file, reason(p, e) + "; the old list is lost");
        else
            complain(p, list_file, e);
        failed = changed ? exit_write_error : exit_cant_create;
    }
    return close_list(fp, status == exit_ok ? failed : status);
}

} // namespace

void tell_arguments_ignored(const platform& p) {
    p.print(p.ctx, channel::err,
            "userlist: arguments are ignored; see " + std::string(p.manual) + std::string(p.eol));
}

std::string list_heading() {
    std::string h(2 * heading.size(), '\0');
    h.resize(static_cast<std::size_t>(copy_crlf(h.data(), heading) - h.data()));
    return h;
}

int run(const platform& p) {
    run_context r{p};
    handle h = -1;
    int e = 0;
    while ((e = p.open_list(p.ctx, list_file, user_file, &h)) == error_list_busy && r.wait_more()) {
    }
    if (e != 0) {
        complain(p, list_file, e);
        return exit_cant_create;
    }
    list_stream fp{p, h};

    // The heading goes out at once, so that a list that cannot be written is
    // known before anybody waits for user.bbs. The list takes the old one's
    // place only once it is whole and on the disk.
    commit(fp, copy_crlf(room(fp, 2 * heading.size()), heading));
    if (!flush(fp))
        return close_list(fp, exit_write_error);

    int error = 0;
    const handle userfile = open_with_retries(r, &error);
    if (userfile == -1) {
        p.print(p.ctx, channel::out, failure_message);
        complain(p, user_file, error);
        return finish_list(fp, exit_no_user_file);
    }
    int status = list_users(r, userfile, fp);
    // Opened read-only: a failed close loses nothing.
    p.close(p.ctx, userfile);
    // The list is whole on disk before the last pause, which a stop may cut.
    status = finish_list(fp, status);
    r.pause();
    return status;
}

namespace {

// The length of the UTF-8 character that starts text, 0 where none does:
// overlong forms, surrogates and code points past U+10FFFF are none.
std::size_t utf8_length(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = at(0);
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (b >= 0xc2 && b <= 0xdf)
        n = 2;
    else if (b >= 0xe0 && b <= 0xef)
        n = 3, low = b == 0xe0 ? 0xa0 : 0x80, high = b == 0xed ? 0x9f : 0xbf;
    else if (b >= 0xf0 && b <= 0xf4)
        n = 4, low = b == 0xf0 ? 0x90 : 0x80, high = b == 0xf4 ? 0x8f : 0xbf;
    if (n == 0 || text.size() < n || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (at(i) < 0x80 || at(i) > 0xbf)
            return 0;
    return n;
}

void escape(std::string* s, std::string_view bytes) {
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *s += "\\x";
        *s += "0123456789abcdef"[b >> 4];
        *s += "0123456789abcdef"[b & 15];
    }
}

} // namespace

std::string escaped(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    while (!text.empty()) {
        const auto b = static_cast<unsigned char>(text.front());
        std::size_t n = b < 0x80 ? 1 : utf8_length(text);
        // C0, DEL and C1 (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) move a
        // terminal; so does a byte of no character, which some read as C1.
        const bool control = b < 0x20 || b == 0x7f ||
                             (n == 2 && b == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0);
        if (n == 0 || control)
            escape(&s, text.substr(0, n == 0 ? 1 : n));
        else
            s += text.substr(0, n);
        text.remove_prefix(n == 0 ? 1 : n);
    }
    return s;
}

} // namespace userlist
