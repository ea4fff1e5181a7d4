namespace kw::startup {}
