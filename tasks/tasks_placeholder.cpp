// first source of the support library
