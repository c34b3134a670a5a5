#pragma once

// The characters allowed in the header names of a sign-header list.

namespace orra::cloud::headers {

// A Unicode letter, a Unicode number or "-".
bool IsValid(char32_t r);

}  // namespace orra::cloud::headers
