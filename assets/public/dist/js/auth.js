// The account endpoints. Sign-ins answer with the user; the server sets the session cookies.
import { guardedRequest, request } from './api.js';

const AUTH = '/api/v1/public/auth';

export const GOOGLE_SIGN_IN_PATH = `${AUTH}/google`;

export const login = (email, password) =>
  request('POST', `${AUTH}/login`, { body: { email, password } });

export const register = (fields) => request('POST', `${AUTH}/register`, { body: fields });

export const completeRegistration = (token) =>
  request('POST', `${AUTH}/complete-registration`, { body: { token } });

export const forgotPassword = (email) =>
  request('POST', `${AUTH}/forgot-password`, { body: { email } });

export const resetPassword = (token, password) =>
  request('POST', `${AUTH}/reset-password`, { body: { token, password } });

export const logout = () => request('POST', `${AUTH}/logout`);

export const me = () => guardedRequest('GET', `${AUTH}/me`);
