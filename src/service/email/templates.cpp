/*
 * Renders a mail as one HTML document string. A wrapper hands Base an Html writer, a title key and
 * a lambda; Base writes the doctype, head and body tags and runs the lambda in between to append
 * the content block. The pieces share that one writer, so the order of calls is the order of the
 * markup. openFrame leaves its heading open, so the lambda has to close it, open and close the
 * mail body, and end with closeFrame for the tags to balance.
 */
#include "service/email/templates.h"

#include <string_view>

#include "i18n/translate.h"
#include "service/email/link.h"

namespace kelto::email {
namespace {

// Goes out through Markup, since escaping would turn the quotes around 'Segoe UI' into entities,
// which browsers do not decode inside a style element.
constexpr std::string_view kStyleSheet =
    "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, "
    "sans-serif; line-height: 1.6; color: #333333; margin: 0; padding: 0; background-color: "
    "#f4f4f4; }\n"
    ".container { max-width: 600px; margin: 0 auto; padding: 20px; }\n"
    ".email-wrapper { background-color: #ffffff; border-radius: 8px; border: 2px solid #dddddd; "
    "overflow: hidden; }\n"
    ".email-header { background-color: #4A90E2; color: #ffffff; padding: 30px; text-align: "
    "center; }\n"
    ".email-header h1 { margin: 0; font-size: 24px; font-weight: 600; }\n"
    ".email-body { padding: 30px; }\n"
    ".email-body p { margin: 0 0 16px 0; }\n"
    ".button { display: inline-block; background-color: #4A90E2; color: #ffffff; padding: 14px "
    "28px; text-decoration: none; border-radius: 6px; font-weight: 500; margin: 20px 0; }\n"
    ".email-footer { background-color: #f8f8f8; padding: 20px 30px; text-align: center; "
    "font-size: 12px; color: #666666; }\n"
    ".link-container { word-break: break-all; font-size: 12px; color: #666666; "
    "background-color: #f8f8f8; padding: 10px; border-radius: 4px; margin: 10px 0; }";

// Writes one document: markup as given, everything else escaped, texts in one language.
class Html {
 public:
  // Only a reference to the store is kept, so the store has to outlive the writer.
  Html(const i18n::TranslationsStore& store, uint64_t lang_id) : store_(store), lang_id_(lang_id) {}

  // Appends without escaping, so it is for literals and the stylesheet; a value handed in from
  // outside belongs in Text or Href.
  Html& Markup(std::string_view markup) {
    out_ += markup;
    return *this;
  }
  Html& Text(std::string_view text) {
    AppendEscaped(out_, text);
    return *this;
  }
  // Escapes the looked-up text as well, so a translation cannot bring markup of its own: an angle
  // bracket in it shows as a character.
  Html& T(std::string_view key) { return Text(i18n::T___(store_, lang_id_, key)); }
  // Sanitises first and escapes second, because a permitted link can still hold a quote that would
  // end the attribute. A javascript: link comes out as kInertURL.
  Html& Href(std::string_view url) { return Text(SanitizeURL(url)); }

  // Moves the buffer out, so this has to be the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  const i18n::TranslationsStore& store_;
  const uint64_t lang_id_;
  std::string out_;
};

void head(Html& html, std::string_view title_key) {
  html.Markup(
          "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
          "initial-scale=1.0\"><title>")
      .T(title_key)
      .Markup("</title><style>")
      .Markup(kStyleSheet)
      .Markup("</style></head>");
}

// The document around the content block that `content` writes.
template <typename Content>
std::string Base(Html html, std::string_view title_key, Content content) {
  html.Markup("<!doctype html><html>");
  head(html, title_key);
  html.Markup("<body style=\"margin:0;padding:0;background:#f4f4f4;\">");
  // The content gets the writer by reference; with a copy, its output would be missing from the
  // document taken below.
  content(html);
  html.Markup("</body></html>");
  return html.Take();
}

// The container and the wrapper that every content block opens.
void openFrame(Html& html) {
  // Stops inside the open h1, so the caller writes the heading text next and then closes both the
  // h1 and the header div.
  html.Markup(
      "<div class=\"container\"><div class=\"email-wrapper\"><div class=\"email-header\"><h1>");
}
// Closes the wrapper and the container only; the header and body divs have to be closed before.
void closeFrame(Html& html) { html.Markup("</div></div>"); }

// Expects the mail body to be closed already, so that the footer sits beside it within the
// wrapper.
void footer(Html& html) {
  html.Markup("<div class=\"email-footer\">&copy; ").T("email.email_footer").Markup("</div>");
}

// The button and the same link written out for copying.
void linkBlock(Html& html, std::string_view url, std::string_view button_key) {
  // Only the href is sanitised. The copy below it shows the url as given, merely escaped, so for a
  // refused link the button leads to kInertURL while the text still shows what was passed in.
  html.Markup("<div style=\"text-align: center;\"><a href=\"")
      .Href(url)
      .Markup("\" class=\"button\">")
      .T(button_key)
      .Markup("</a></div><p>")
      .T("email.email_or_copy")
      .Markup("</p><div class=\"link-container\">")
      .Text(url)
      .Markup("</div>");
}

}  // namespace

std::string EmailVerificationWrapper(const i18n::TranslationsStore& store,
                                     const EmailLayout<EmailVerificationData>& layout) {
  constexpr std::string_view kTitle = "email.email_verification_title";
  return Base(Html(store, layout.LangID), kTitle, [&](Html& html) {
    openFrame(html);
    html.T(kTitle)
        .Markup("</h1></div><div class=\"email-body\"><p>")
        .T("email.email_greeting")
        .Markup("</p><p>")
        .T("email.email_verification_message1")
        .Markup("</p>");
    // Writes block elements of its own, so the paragraph before it has to be closed first.
    linkBlock(html, layout.Data.VerificationURL, "email.email_verify_button");
    html.Markup("<p><strong>")
        .T("email.email_verification_note")
        .Markup("</strong></p><p>")
        .T("email.email_ignore")
        .Markup("</p></div>");
    footer(html);
    closeFrame(html);
  });
}

std::string EmailPasswordResetWrapper(const i18n::TranslationsStore& store,
                                      const EmailLayout<EmailPasswordResetData>& layout) {
  return Base(Html(store, layout.LangID), "email.email_password_reset_title", [&](Html& html) {
    openFrame(html);
    // The greeting serves as the heading here; the title key given to Base appears only in the
    // document title.
    html.T("email.email_greeting")
        .Markup("</h1></div><div class=\"email-body\"><p>")
        .T("email.email_password_reset_message1")
        .Markup("</p>");
    linkBlock(html, layout.Data.ResetURL, "email.email_reset_button");
    html.Markup("<div class=\"warning\"><strong>")
        .T("email.email_warning_title")
        .Markup("</strong> ")
        .T("email.email_password_reset_warning")
        .Markup("</div><p>")
        .T("email.email_ignore_reset")
        .Markup("</p></div>");
    footer(html);
    closeFrame(html);
  });
}

std::string EmailAdminNotificationWrapper(const i18n::TranslationsStore& store,
                                          const EmailLayout<EmailAdminNotificationData>& layout) {
  const EmailAdminNotificationData& data = layout.Data;
  return Base(Html(store, layout.LangID), "email.email_admin_notification_title", [&](Html& html) {
    openFrame(html);
    // The path is appended before the check, so the whole link is judged: an empty BaseURL gives
    // "/admin/users", which has no colon and passes as a relative link. A trailing slash in
    // BaseURL would be doubled.
    html.Markup(
            "New User Registration</h1></div><div class=\"email-body\"><p>Hello "
            "Administrator,</p><p>A new user has completed their registration and requires "
            "repository access.</p><div class=\"info-box\"><strong>User "
            "Details:</strong><p><strong>Name:</strong> ")
        .Text(data.UserName)
        .Markup("</p><p><strong>Email:</strong> ")
        .Text(data.UserEmail)
        .Markup(
            "</p></div><p>Please assign the appropriate repositories to this user in the admin "
            "panel.</p><div style=\"text-align: center;\"><a href=\"")
        .Href(data.BaseURL + "/admin/users")
        .Markup("\" class=\"button\">Go to Admin Panel</a></div></div>");
    closeFrame(html);
  });
}

}  // namespace kelto::email
