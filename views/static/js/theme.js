/* Theme menu: marks the current theme and switches themes without a reload. */
(function (window, $) {
  'use strict';

  function mark(name) {
    $('.theme-item').each(function () {
      $(this).toggleClass('theme-current', $(this).attr('data-theme') === name);
    });
  }

  $(function () {
    var $css = $('#theme-css');
    if (!$css.length) return;
    mark($css.attr('data-theme'));
    $('.theme-item').on('click', function (e) {
      e.preventDefault();
      var name = $(this).attr('data-theme');
      $.ajax({ url: '/theme', method: 'POST', data: { theme: name }, dataType: 'text' }).done(function (answer) {
        if (window.vl && window.vl.isSignInPage(answer)) { window.vl.toSignIn(); return; }
        $css.attr('href', '/static/css/bootstrap-' + name + '.min.css');
        $css.attr('data-theme', name);
        mark(name);
      });
    });
  });
}(window, jQuery));
