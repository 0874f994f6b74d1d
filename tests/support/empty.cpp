// Keeps the support library non-empty.
namespace tvx::test { void SupportAnchor() {} }
