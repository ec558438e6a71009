// Placeholder translation unit for a library directory that has no sources yet.
namespace {
[[maybe_unused]] constexpr int placeholder = 0;
}
