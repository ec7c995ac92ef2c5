// The platform library's modules live beside this file.
namespace platform {}
