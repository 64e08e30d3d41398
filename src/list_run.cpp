#include "list_run.h"

#include "user_record.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace userlist {
namespace {

// The list is a text stream: every LF reaches the file as CR LF.
constexpr std::size_t longest_line = 2 * name_field.size + 5 + 2 * phone_field.size + 2;
constexpr std::size_t out_capacity = std::size_t{1} << 18;
constexpr std::size_t in_capacity = std::size_t{1} << 20;

void complain(const platform& p, const char* file, int error) {
    p.print(p.ctx, channel::err, std::string("userlist: ") + file + ": " + p.reason(p.ctx, error) +
                                     std::string(p.eol));
}

struct list_stream {
    const platform& p;
    handle fp;
    std::unique_ptr<char[]> buf = std::make_unique<char[]>(out_capacity);
    std::size_t used = 0;
    bool failed = false;
};

bool flush(list_stream& s) {
    if (s.failed)
        return false;
    if (s.used == 0)
        return true;
    int e = s.p.write(s.p.ctx, s.fp,
                      {reinterpret_cast<const std::uint8_t*>(s.buf.get()), s.used});
    s.used = 0;
    if (e != 0) {
        s.failed = true;
        complain(s.p, list_file, e);
    }
    return !s.failed;
}

// Room must have been made for the text and its CR bytes.
void put(list_stream& s, std::string_view text) {
    char* o = s.buf.get() + s.used;
    while (const void* lf = std::memchr(text.data(), '\n', text.size())) {
        std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
        std::memcpy(o, text.data(), n);
        o += n;
        *o++ = '\r';
        *o++ = '\n';
        text.remove_prefix(n + 1);
    }
    std::memcpy(o, text.data(), text.size());
    s.used = static_cast<std::size_t>(o + text.size() - s.buf.get());
}

bool put_line(list_stream& s, std::span<const std::uint8_t> record) {
    if (out_capacity - s.used < longest_line && !flush(s))
        return false;
    put(s, text_field(record, name_field));
    put(s, ".....");
    put(s, text_field(record, phone_field));
    put(s, "\n");
    return true;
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
    auto in = std::make_unique<std::uint8_t[]>(in_capacity);
    for (std::int64_t x = 0; x < lof;) {
        const std::int64_t want = std::min(lof - x, per_read);
        const std::size_t want_bytes = static_cast<std::size_t>(want) * len;
        if (int e = p.read_at(p.ctx, userfile, record_position(x, s_len), {in.get(), want_bytes},
                              &got);
            e != 0) {
            complain(p, user_file, e);
            return exit_read_error;
        }
        for (std::size_t at = 0; at + len <= got; at += len) {
            std::span<const std::uint8_t> record{in.get() + at, len};
            if (len < printed_span) {
                std::memcpy(&users, record.data(), len);
                record = bytes_of(users);
            }
            if (!put_line(fp, record))
                return exit_write_error;
        }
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
