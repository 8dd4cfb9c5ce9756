-- Data of a fresh installation: languages, translation groups and texts (en, pl).
-- Safe to run again: languages and groups are kept as they are, texts are refreshed.
SET NAMES utf8mb4;

INSERT INTO `kelto_language`
  (`id`, `created_at`, `name`, `iso_code`, `lang_code`, `date_format`, `date_format_short`, `rtl`, `is_default`, `active`, `flag`)
VALUES
  (1, NOW(3), 'English', 'en', 'en-US', 'm/d/Y', 'm/d/y', 0, 1, 1, 'gb'),
  (2, NOW(3), 'Polski', 'pl', 'pl-PL', 'd.m.Y', 'd.m.y', 0, 0, 1, 'pl')
ON DUPLICATE KEY UPDATE `id` = `id`;

INSERT INTO `kelto_scopes` (`id`, `name`) VALUES
  (1, 'Backend'),
  (2, 'Frontend')
ON DUPLICATE KEY UPDATE `id` = `id`;

INSERT INTO `kelto_components` (`id`, `name`) VALUES
  (1, 'error'),
  (2, 'auth'),
  (3, 'email'),
  (4, 'product_description'),
  (5, 'be'),
  (6, 'common'),
  (7, 'login'),
  (8, 'register'),
  (9, 'password')
ON DUPLICATE KEY UPDATE `id` = `id`;

-- Resolve groups by name, so the texts land right even if ids differ.
SET @en = 1;
SET @pl = 2;
SET @backend  = (SELECT `id` FROM `kelto_scopes` WHERE `name` = 'Backend');
SET @frontend = (SELECT `id` FROM `kelto_scopes` WHERE `name` = 'Frontend');
SET @c_error    = (SELECT `id` FROM `kelto_components` WHERE `name` = 'error');
SET @c_auth     = (SELECT `id` FROM `kelto_components` WHERE `name` = 'auth');
SET @c_email    = (SELECT `id` FROM `kelto_components` WHERE `name` = 'email');
SET @c_product  = (SELECT `id` FROM `kelto_components` WHERE `name` = 'product_description');
SET @c_be       = (SELECT `id` FROM `kelto_components` WHERE `name` = 'be');
SET @c_common   = (SELECT `id` FROM `kelto_components` WHERE `name` = 'common');
SET @c_login    = (SELECT `id` FROM `kelto_components` WHERE `name` = 'login');
SET @c_register = (SELECT `id` FROM `kelto_components` WHERE `name` = 'register');
SET @c_password = (SELECT `id` FROM `kelto_components` WHERE `name` = 'password');

-- Every stored text is used as a printf-style format: write a literal percent sign as %%.

-- Backend: error messages
INSERT INTO `kelto_translations` (`lang_id`, `scope_id`, `component_id`, `key`, `data`) VALUES
  (@en, @backend, @c_error, 'err_invalid_body', 'The request data is invalid or incomplete.'),
  (@pl, @backend, @c_error, 'err_invalid_body', 'Dane żądania są nieprawidłowe lub niekompletne.'),
  (@en, @backend, @c_error, 'err_invalid_credentials', 'Invalid email or password.'),
  (@pl, @backend, @c_error, 'err_invalid_credentials', 'Nieprawidłowy adres e-mail lub hasło.'),
  (@en, @backend, @c_error, 'err_not_authenticated', 'You need to sign in to continue.'),
  (@pl, @backend, @c_error, 'err_not_authenticated', 'Aby kontynuować, musisz się zalogować.'),
  (@en, @backend, @c_error, 'err_user_not_found', 'User not found.'),
  (@pl, @backend, @c_error, 'err_user_not_found', 'Nie znaleziono użytkownika.'),
  (@en, @backend, @c_error, 'err_user_inactive', 'This account is inactive.'),
  (@pl, @backend, @c_error, 'err_user_inactive', 'To konto jest nieaktywne.'),
  (@en, @backend, @c_error, 'err_email_not_verified', 'This email address has not been verified yet.'),
  (@pl, @backend, @c_error, 'err_email_not_verified', 'Ten adres e-mail nie został jeszcze zweryfikowany.'),
  (@en, @backend, @c_error, 'err_email_exists', 'An account with this email address already exists.'),
  (@pl, @backend, @c_error, 'err_email_exists', 'Konto z tym adresem e-mail już istnieje.'),
  (@en, @backend, @c_error, 'err_invalid_token', 'The token is invalid. Please sign in again.'),
  (@pl, @backend, @c_error, 'err_invalid_token', 'Token jest nieprawidłowy. Zaloguj się ponownie.'),
  (@en, @backend, @c_error, 'err_token_expired', 'Your session has expired. Please sign in again.'),
  (@pl, @backend, @c_error, 'err_token_expired', 'Sesja wygasła. Zaloguj się ponownie.'),
  (@en, @backend, @c_error, 'err_first_last_name_required', 'First name and last name are required.'),
  (@pl, @backend, @c_error, 'err_first_last_name_required', 'Imię i nazwisko są wymagane.'),
  (@en, @backend, @c_error, 'err_email_required', 'Email address is required.'),
  (@pl, @backend, @c_error, 'err_email_required', 'Adres e-mail jest wymagany.'),
  (@en, @backend, @c_error, 'err_email_password_required', 'Email address and password are required.'),
  (@pl, @backend, @c_error, 'err_email_password_required', 'Adres e-mail i hasło są wymagane.'),
  (@en, @backend, @c_error, 'err_token_required', 'A token is required.'),
  (@pl, @backend, @c_error, 'err_token_required', 'Wymagany jest token.'),
  (@en, @backend, @c_error, 'err_refresh_token_required', 'Your session is missing. Please sign in again.'),
  (@pl, @backend, @c_error, 'err_refresh_token_required', 'Brak aktywnej sesji. Zaloguj się ponownie.'),
  (@en, @backend, @c_error, 'err_invalid_reset_token', 'The password reset link is invalid.'),
  (@pl, @backend, @c_error, 'err_invalid_reset_token', 'Link do resetowania hasła jest nieprawidłowy.'),
  (@en, @backend, @c_error, 'err_reset_token_expired', 'The password reset link has expired. Please request a new one.'),
  (@pl, @backend, @c_error, 'err_reset_token_expired', 'Link do resetowania hasła wygasł. Poproś o nowy.'),
  (@en, @backend, @c_error, 'err_passwords_do_not_match', 'The passwords do not match.'),
  (@pl, @backend, @c_error, 'err_passwords_do_not_match', 'Hasła nie są zgodne.'),
  (@en, @backend, @c_error, 'err_invalid_password', 'The password must be at least 10 characters long and contain at least one lowercase letter, one uppercase letter and one digit.'),
  (@pl, @backend, @c_error, 'err_invalid_password', 'Hasło musi mieć co najmniej 10 znaków i zawierać co najmniej jedną małą literę, jedną wielką literę i jedną cyfrę.'),
  (@en, @backend, @c_error, 'err_token_password_required', 'Token and password are required.'),
  (@pl, @backend, @c_error, 'err_token_password_required', 'Token i hasło są wymagane.'),
  (@en, @backend, @c_error, 'err_invalid_verification_token', 'The verification link is invalid or has already been used.'),
  (@pl, @backend, @c_error, 'err_invalid_verification_token', 'Link weryfikacyjny jest nieprawidłowy lub został już użyty.'),
  (@en, @backend, @c_error, 'err_verification_token_expired', 'The verification link has expired.'),
  (@pl, @backend, @c_error, 'err_verification_token_expired', 'Link weryfikacyjny wygasł.'),
  (@en, @backend, @c_error, 'err_bad_attribute', 'A request parameter is missing or invalid.'),
  (@pl, @backend, @c_error, 'err_bad_attribute', 'Brakuje parametru żądania lub ma on nieprawidłową wartość.'),
  (@en, @backend, @c_error, 'err_bad_field', 'This field cannot be updated.'),
  (@pl, @backend, @c_error, 'err_bad_field', 'Tego pola nie można zmienić.'),
  (@en, @backend, @c_error, 'err_invalid_html', 'The text is not valid XHTML.'),
  (@pl, @backend, @c_error, 'err_invalid_html', 'Tekst nie jest poprawnym kodem XHTML.'),
  (@en, @backend, @c_error, 'err_openai_response_fail', 'The translation service is unavailable at the moment. Please try again later.'),
  (@pl, @backend, @c_error, 'err_openai_response_fail', 'Usługa tłumaczenia jest w tej chwili niedostępna. Spróbuj ponownie później.'),
  (@en, @backend, @c_error, 'err_openai_bad_output', 'The translation service returned an unusable answer. Please try again.'),
  (@pl, @backend, @c_error, 'err_openai_bad_output', 'Usługa tłumaczenia zwróciła nieprawidłową odpowiedź. Spróbuj ponownie.'),
  (@en, @backend, @c_error, 'err_internal_server_error', 'Something went wrong on our side. Please try again later.'),
  (@pl, @backend, @c_error, 'err_internal_server_error', 'Wystąpił błąd serwera. Spróbuj ponownie później.')
ON DUPLICATE KEY UPDATE `data` = VALUES(`data`);

-- Backend: envelope and language service messages
INSERT INTO `kelto_translations` (`lang_id`, `scope_id`, `component_id`, `key`, `data`) VALUES
  (@en, @backend, @c_be, 'message_ok', 'The request was completed successfully.'),
  (@pl, @backend, @c_be, 'message_ok', 'Żądanie zostało wykonane pomyślnie.'),
  (@en, @backend, @c_be, 'message_nok', 'The request could not be completed.'),
  (@pl, @backend, @c_be, 'message_nok', 'Nie udało się wykonać żądania.'),
  (@en, @backend, @c_be, 'translations_loaded', 'Translations loaded.'),
  (@pl, @backend, @c_be, 'translations_loaded', 'Tłumaczenia zostały wczytane.'),
  (@en, @backend, @c_be, 'translations_not_loaded', 'The requested translations could not be loaded.'),
  (@pl, @backend, @c_be, 'translations_not_loaded', 'Nie udało się wczytać żądanych tłumaczeń.'),
  (@en, @backend, @c_be, 'langs_loaded', 'Language data reloaded.'),
  (@pl, @backend, @c_be, 'langs_loaded', 'Dane językowe zostały ponownie wczytane.'),
  (@en, @backend, @c_be, 'langs_not_loaded', 'Language data could not be reloaded.'),
  (@pl, @backend, @c_be, 'langs_not_loaded', 'Nie udało się ponownie wczytać danych językowych.')
ON DUPLICATE KEY UPDATE `data` = VALUES(`data`);

-- Backend: account messages
INSERT INTO `kelto_translations` (`lang_id`, `scope_id`, `component_id`, `key`, `data`) VALUES
  (@en, @backend, @c_auth, 'auth_registration_successful', 'Registration successful. Please check your inbox and confirm your email address.'),
  (@pl, @backend, @c_auth, 'auth_registration_successful', 'Rejestracja zakończona pomyślnie. Sprawdź skrzynkę odbiorczą i potwierdź swój adres e-mail.'),
  (@en, @backend, @c_auth, 'auth_if_account_exists', 'If an account with this email address exists, we have sent it a link to reset the password.'),
  (@pl, @backend, @c_auth, 'auth_if_account_exists', 'Jeśli konto z tym adresem e-mail istnieje, wysłaliśmy na nie link do zresetowania hasła.'),
  (@en, @backend, @c_auth, 'auth_password_reset_successfully', 'Your password has been reset. You can now sign in with your new password.'),
  (@pl, @backend, @c_auth, 'auth_password_reset_successfully', 'Hasło zostało zresetowane. Możesz teraz zalogować się nowym hasłem.'),
  (@en, @backend, @c_auth, 'auth_logged_out_successfully', 'You have been signed out.'),
  (@pl, @backend, @c_auth, 'auth_logged_out_successfully', 'Wylogowano pomyślnie.')
ON DUPLICATE KEY UPDATE `data` = VALUES(`data`);

-- Backend: e-mail subjects and bodies
INSERT INTO `kelto_translations` (`lang_id`, `scope_id`, `component_id`, `key`, `data`) VALUES
  (@en, @backend, @c_email, 'email_verification_subject', 'Confirm your email address'),
  (@pl, @backend, @c_email, 'email_verification_subject', 'Potwierdź swój adres e-mail'),
  (@en, @backend, @c_email, 'email_verification_title', 'Confirm your email address'),
  (@pl, @backend, @c_email, 'email_verification_title', 'Potwierdź swój adres e-mail'),
  (@en, @backend, @c_email, 'email_greeting', 'Hello,'),
  (@pl, @backend, @c_email, 'email_greeting', 'Dzień dobry,'),
  (@en, @backend, @c_email, 'email_verification_message1', 'Thank you for registering. Please confirm your email address by clicking the button below.'),
  (@pl, @backend, @c_email, 'email_verification_message1', 'Dziękujemy za rejestrację. Potwierdź swój adres e-mail, klikając poniższy przycisk.'),
  (@en, @backend, @c_email, 'email_verify_button', 'Confirm email address'),
  (@pl, @backend, @c_email, 'email_verify_button', 'Potwierdź adres e-mail'),
  (@en, @backend, @c_email, 'email_or_copy', 'If the button does not work, copy this link into your browser:'),
  (@pl, @backend, @c_email, 'email_or_copy', 'Jeśli przycisk nie działa, skopiuj ten link do przeglądarki:'),
  (@en, @backend, @c_email, 'email_verification_note', 'This link is valid for 24 hours.'),
  (@pl, @backend, @c_email, 'email_verification_note', 'Link jest ważny przez 24 godziny.'),
  (@en, @backend, @c_email, 'email_ignore', 'If you did not create an account, you can safely ignore this email.'),
  (@pl, @backend, @c_email, 'email_ignore', 'Jeśli konto nie zostało założone przez Ciebie, możesz zignorować tę wiadomość.'),
  (@en, @backend, @c_email, 'email_password_reset_subject', 'Reset your password'),
  (@pl, @backend, @c_email, 'email_password_reset_subject', 'Resetowanie hasła'),
  (@en, @backend, @c_email, 'email_password_reset_title', 'Reset your password'),
  (@pl, @backend, @c_email, 'email_password_reset_title', 'Resetowanie hasła'),
  (@en, @backend, @c_email, 'email_password_reset_message1', 'We received a request to reset the password of your account. Click the button below to choose a new password.'),
  (@pl, @backend, @c_email, 'email_password_reset_message1', 'Otrzymaliśmy prośbę o zresetowanie hasła do Twojego konta. Kliknij poniższy przycisk, aby ustawić nowe hasło.'),
  (@en, @backend, @c_email, 'email_reset_button', 'Reset password'),
  (@pl, @backend, @c_email, 'email_reset_button', 'Zresetuj hasło'),
  (@en, @backend, @c_email, 'email_warning_title', 'Important:'),
  (@pl, @backend, @c_email, 'email_warning_title', 'Ważne:'),
  (@en, @backend, @c_email, 'email_password_reset_warning', 'This link is valid for one hour and can be used only once.'),
  (@pl, @backend, @c_email, 'email_password_reset_warning', 'Link jest ważny przez godzinę i można go użyć tylko raz.'),
  (@en, @backend, @c_email, 'email_ignore_reset', 'If you did not ask to reset your password, you can ignore this email. Your password will stay the same.'),
  (@pl, @backend, @c_email, 'email_ignore_reset', 'Jeśli prośba o zresetowanie hasła nie pochodzi od Ciebie, zignoruj tę wiadomość. Twoje hasło pozostanie bez zmian.'),
  (@en, @backend, @c_email, 'email_admin_notification_title', 'New user registration'),
  (@pl, @backend, @c_email, 'email_admin_notification_title', 'Rejestracja nowego użytkownika'),
  (@en, @backend, @c_email, 'email_footer', 'Trevalis. All rights reserved.'),
  (@pl, @backend, @c_email, 'email_footer', 'Trevalis. Wszelkie prawa zastrzeżone.')
ON DUPLICATE KEY UPDATE `data` = VALUES(`data`);

-- Backend: product descriptions
INSERT INTO `kelto_translations` (`lang_id`, `scope_id`, `component_id`, `key`, `data`) VALUES
  (@en, @backend, @c_product, 'successfully_updated_fields', 'The product description has been saved.'),
  (@pl, @backend, @c_product, 'successfully_updated_fields', 'Opis produktu został zapisany.')
ON DUPLICATE KEY UPDATE `data` = VALUES(`data`);

-- Frontend: a starting set for the user interface
INSERT INTO `kelto_translations` (`lang_id`, `scope_id`, `component_id`, `key`, `data`) VALUES
  (@en, @frontend, @c_common, 'save', 'Save'),
  (@pl, @frontend, @c_common, 'save', 'Zapisz'),
  (@en, @frontend, @c_common, 'cancel', 'Cancel'),
  (@pl, @frontend, @c_common, 'cancel', 'Anuluj'),
  (@en, @frontend, @c_common, 'close', 'Close'),
  (@pl, @frontend, @c_common, 'close', 'Zamknij'),
  (@en, @frontend, @c_common, 'loading', 'Loading…'),
  (@pl, @frontend, @c_common, 'loading', 'Ładowanie…'),
  (@en, @frontend, @c_common, 'language', 'Language'),
  (@pl, @frontend, @c_common, 'language', 'Język'),
  (@en, @frontend, @c_common, 'logout', 'Sign out'),
  (@pl, @frontend, @c_common, 'logout', 'Wyloguj się'),
  (@en, @frontend, @c_login, 'title', 'Sign in'),
  (@pl, @frontend, @c_login, 'title', 'Logowanie'),
  (@en, @frontend, @c_login, 'email', 'Email address'),
  (@pl, @frontend, @c_login, 'email', 'Adres e-mail'),
  (@en, @frontend, @c_login, 'password', 'Password'),
  (@pl, @frontend, @c_login, 'password', 'Hasło'),
  (@en, @frontend, @c_login, 'submit', 'Sign in'),
  (@pl, @frontend, @c_login, 'submit', 'Zaloguj się'),
  (@en, @frontend, @c_login, 'forgot_password', 'Forgot your password?'),
  (@pl, @frontend, @c_login, 'forgot_password', 'Nie pamiętasz hasła?'),
  (@en, @frontend, @c_login, 'google', 'Sign in with Google'),
  (@pl, @frontend, @c_login, 'google', 'Zaloguj się przez Google'),
  (@en, @frontend, @c_login, 'no_account', 'No account yet? Register'),
  (@pl, @frontend, @c_login, 'no_account', 'Nie masz konta? Zarejestruj się'),
  (@en, @frontend, @c_register, 'title', 'Create an account'),
  (@pl, @frontend, @c_register, 'title', 'Załóż konto'),
  (@en, @frontend, @c_register, 'first_name', 'First name'),
  (@pl, @frontend, @c_register, 'first_name', 'Imię'),
  (@en, @frontend, @c_register, 'last_name', 'Last name'),
  (@pl, @frontend, @c_register, 'last_name', 'Nazwisko'),
  (@en, @frontend, @c_register, 'confirm_password', 'Repeat password'),
  (@pl, @frontend, @c_register, 'confirm_password', 'Powtórz hasło'),
  (@en, @frontend, @c_register, 'submit', 'Register'),
  (@pl, @frontend, @c_register, 'submit', 'Zarejestruj się'),
  (@en, @frontend, @c_password, 'forgot_title', 'Reset your password'),
  (@pl, @frontend, @c_password, 'forgot_title', 'Resetowanie hasła'),
  (@en, @frontend, @c_password, 'send_link', 'Send reset link'),
  (@pl, @frontend, @c_password, 'send_link', 'Wyślij link'),
  (@en, @frontend, @c_password, 'new_password', 'New password'),
  (@pl, @frontend, @c_password, 'new_password', 'Nowe hasło')
ON DUPLICATE KEY UPDATE `data` = VALUES(`data`);
