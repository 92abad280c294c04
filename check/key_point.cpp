#include "check/key_point.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>

namespace {

using bn_owner = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using bn_ctx_owner = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

bn_owner number() { return bn_owner(BN_new(), BN_free); }

bn_owner from_hex(const char *hex)
{
    BIGNUM *n = nullptr;
    BN_hex2bn(&n, hex);
    return bn_owner(n, BN_free);
}

// The curve -x^2 + y^2 = 1 + d x^2 y^2 over the integers modulo p, and the
// order L of the group its keys are made in (the curve holds 8 L points).
struct curve {
    bn_owner p = from_hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
    bn_owner d = from_hex("52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
    bn_owner d2 = from_hex("2406D9DC56DFFCE7198E80F2EEF3D13000E0149A8283B156EBD69B9426B2F159");
    bn_owner order = from_hex("1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED");
    bn_ctx_owner ctx = bn_ctx_owner(BN_CTX_new(), BN_CTX_free);
};

// A point in extended coordinates (X:Y:Z:T), x = X/Z, y = Y/Z, xy = T/Z,
// so that adding needs no inversion.
struct point {
    bn_owner x = number(), y = number(), z = number(), t = number();
};

// r = a + b, by the one formula that also doubles (a = b) and adds the
// identity; r may be a or b.
bool add(const curve &c, const point &a, const point &b, point *r)
{
    bn_owner e = number(), f = number(), g = number(), h = number(), u = number(), v = number();
    BN_CTX *ctx = c.ctx.get();
    const BIGNUM *p = c.p.get();
    return BN_mod_sub(u.get(), a.y.get(), a.x.get(), p, ctx) && BN_mod_sub(v.get(), b.y.get(), b.x.get(), p, ctx) &&
           BN_mod_mul(e.get(), u.get(), v.get(), p, ctx) &&  // (y1 - x1)(y2 - x2)
           BN_mod_add(u.get(), a.y.get(), a.x.get(), p, ctx) && BN_mod_add(v.get(), b.y.get(), b.x.get(), p, ctx) &&
           BN_mod_mul(h.get(), u.get(), v.get(), p, ctx) &&  // (y1 + x1)(y2 + x2)
           BN_mod_mul(u.get(), a.t.get(), b.t.get(), p, ctx) &&
           BN_mod_mul(f.get(), u.get(), c.d2.get(), p, ctx) &&  // 2d t1 t2
           BN_mod_mul(u.get(), a.z.get(), b.z.get(), p, ctx) &&
           BN_mod_add(g.get(), u.get(), u.get(), p, ctx) &&  // 2 z1 z2
           BN_mod_sub(u.get(), h.get(), e.get(), p, ctx) &&   // E
           BN_mod_add(v.get(), h.get(), e.get(), p, ctx) &&   // H
           BN_mod_sub(e.get(), g.get(), f.get(), p, ctx) &&   // F
           BN_mod_add(h.get(), g.get(), f.get(), p, ctx) &&   // G
           BN_mod_mul(r->x.get(), u.get(), e.get(), p, ctx) && BN_mod_mul(r->y.get(), h.get(), v.get(), p, ctx) &&
           BN_mod_mul(r->t.get(), u.get(), v.get(), p, ctx) && BN_mod_mul(r->z.get(), e.get(), h.get(), p, ctx);
}

// The point raw encodes: y in the low 255 bits, below p, and the parity of
// x in the top bit. False when raw encodes none, or encodes one in a second
// way (y not below p, or x = 0 with the bit set).
bool decode(const curve &c, std::string_view raw, point *a)
{
    unsigned char bytes[32];
    for (size_t i = 0; i < 32; ++i)
        bytes[i] = static_cast<unsigned char>(raw[i]);
    const bool odd = bytes[31] & 0x80;
    bytes[31] &= 0x7f;
    BN_CTX *ctx = c.ctx.get();
    const BIGNUM *p = c.p.get();
    bn_owner u = number(), v = number();
    if (!BN_lebin2bn(bytes, 32, a->y.get()) || BN_cmp(a->y.get(), p) >= 0)
        return false;
    // x^2 = (y^2 - 1) / (d y^2 + 1)
    if (!BN_mod_sqr(u.get(), a->y.get(), p, ctx) || !BN_mod_mul(v.get(), u.get(), c.d.get(), p, ctx) ||
        !BN_add_word(v.get(), 1) || !BN_sub_word(u.get(), 1) || !BN_nnmod(v.get(), v.get(), p, ctx) ||
        !BN_nnmod(u.get(), u.get(), p, ctx) || !BN_mod_inverse(v.get(), v.get(), p, ctx) ||
        !BN_mod_mul(u.get(), u.get(), v.get(), p, ctx))
        return false;
    if (BN_is_zero(u.get())) {
        if (odd)
            return false;
        BN_zero(a->x.get());
    } else {
        // No square root: no point has this y. The error it queues is
        // nobody's to report.
        if (!BN_mod_sqrt(a->x.get(), u.get(), p, ctx)) {
            ERR_clear_error();
            return false;
        }
        if (!BN_mod_sqr(v.get(), a->x.get(), p, ctx) || BN_cmp(v.get(), u.get()) != 0)
            return false;
        if (BN_is_odd(a->x.get()) != odd && !BN_sub(a->x.get(), p, a->x.get()))
            return false;
    }
    return BN_one(a->z.get()) && BN_mod_mul(a->t.get(), a->x.get(), a->y.get(), p, ctx);
}

bool is_identity(const point &a) { return BN_is_zero(a.x.get()) && BN_cmp(a.y.get(), a.z.get()) == 0; }

}  // namespace

bool is_prime_order_key(std::string_view raw)
{
    curve c;
    point a;
    if (raw.size() != 32 || !c.p || !c.d || !c.d2 || !c.order || !c.ctx || !decode(c, raw, &a) || is_identity(a))
        return false;
    // L a is the identity exactly when a has no small-order part: L is odd
    // modulo 8, so it leaves any such part standing.
    point sum;
    if (!BN_one(sum.y.get()) || !BN_one(sum.z.get()))  // the identity; x and t start at 0
        return false;
    for (int bit = BN_num_bits(c.order.get()) - 1; bit >= 0; --bit) {
        if (!add(c, sum, sum, &sum))
            return false;
        if (BN_is_bit_set(c.order.get(), bit) && !add(c, sum, a, &sum))
            return false;
    }
    return BN_is_zero(sum.x.get()) && is_identity(sum);
}
