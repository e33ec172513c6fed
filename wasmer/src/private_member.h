// Reaching a private member of wabt's interpreter that its public interface does not offer.
// An explicit template instantiation may name private members (the access rules do not apply
// to its arguments), and the friend function it defines hands the member pointer out. The
// members named this way are those of wabt 1.0.32 (Debian 12); another wabt fails to compile
// rather than misbehaving.
#pragma once

namespace varnok::wasmer::internal {

// `Tag` declares `using type = <member pointer type>;` and `friend type member(Tag);`;
// instantiating PrivateMember<Tag, &Class::member> defines that friend, so `member(Tag{})`
// gives the pointer.
template <class Tag, typename Tag::type kMember>
struct PrivateMember {
  friend typename Tag::type member(Tag) { return kMember; }
};

}  // namespace varnok::wasmer::internal
